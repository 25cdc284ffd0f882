#pragma once

// The streaming layer graph.
//
// Each layer knows only the layers it feeds (its consumers) and pushes every result to
// them inside the same call, depth-first. The model feeds the graph through an
// InputLayer and reads results back from an OutputLayer. `process` returns true when at
// least one frame reached an OutputLayer during the call; a layer that consumes a frame
// without emitting one sends an empty step downstream instead.
//
// Layers are owned by the model's LayerMap; consumer pointers do not own.

#include "network/LayerSchedule.h"
#include "network/Tensor.h"
#include "signal/ChargedAllocator.h"
#include "signal/Streams.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovel
{

class BaseLayer;
using LayerMap = std::map<std::string, std::shared_ptr<BaseLayer>>;

// The shape of the single frames [1, features, channels] that travel along one edge of
// the graph, and their rate in frames per model-input frame (a reduced fraction). Used
// to check a loaded graph before it runs.
struct FrameShape
{
    int32_t features = 0;
    int32_t channels = 0;
    int64_t rateNumerator = 1;
    int64_t rateDenominator = 1;

    bool operator==(const FrameShape&) const = default;
};

// Values in one frame of the shape.
inline double frameValues(const FrameShape& shape)
{
    return static_cast<double>(shape.features) * static_cast<double>(shape.channels);
}

// What a layer will cost once it runs, for the load-time budget of a model: the bytes of
// streaming state it holds (rings, histories, queued and working frames, its output; not
// its weights, which the file's own length bounds) and the work it does per frame at its
// input, in multiply-adds: every element operation (a product, a copy, an activation, a
// division) is counted at its weight from layerCostWeights below. Doubles, so that
// products of int32 dims cannot overflow; the budget's limits lie where doubles still
// count exactly.
struct LayerBudget
{
    double stateBytes = 0.0;
    // Work for each frame the layer takes, and on top of that for each frame it emits (a
    // strided layer computes only the frames it emits).
    double multiplyAddsPerFrame = 0.0;
    double multiplyAddsPerEmittedFrame = 0.0;
};

// What a frame of this shape costs while a queue holds it: its aligned block (rows padded
// to whole 64-byte units, the allocator's header and slack) and the bookkeeping that goes
// with each frame (its list node, its block's control block and its shape). An upper bound,
// for the load's count of queued frames.
double heldFrameBytes(const FrameShape& shape);

// What one element operation costs on the portable path, in multiply-adds of a
// convolution kernel. Measured on an x86-64 machine (GCC 12, -O2, pinned to one core):
// a throwaway loop ran each layer over frames of 8192 x 8 values, 50 frames, median of
// five runs, against the portable 1 x 1 convolution of 8 channels (0.79 ns per
// multiply-add). Per value: ReLU 0.22, concatenation 0.62, arithmetic 0.13, LeakyReLU
// 0.56, Norm 2.9, Log 4.2, ELU 5.3, Sigmoid 5.3, Softplus 7.4. The weights round these
// up with some room: they keep work that is not a multiply-add from running unpriced;
// a factor of two either way does not matter.
namespace layerCostWeights
{
inline constexpr double kCopy = 1.0;        // a copy, an addition, a clamp (ReLU)
inline constexpr double kNormalise = 4.0;   // shift and scale, a division, a square root
inline constexpr double kExponential = 8.0; // exp or log (ELU, Sigmoid, Log)
inline constexpr double kSoftplus = 12.0;   // exp, an addition and log
// Each time a layer takes a frame or an empty step: the call, the checks, the output
// tensor's bookkeeping and a queued layer's node. Measured as about 300 ns per branch
// and frame in a graph of 21,000 ReLU branches joined by one concatenation (a ReLU and
// a queue per branch; about 380 multiply-adds), half of that per layer, rounded up.
inline constexpr double kLayerCall = 256.0;
// Each (output feature, time tap, feature tap) a convolution visits, on top of its
// channel products: the tap's pointers, bounds and loop. Measured on the portable path
// as above: a 1 x 1-channel convolution of 2000 time taps over 64 features took 10.8 ns
// per product against 1.2 ns for the 8-channel 1 x 1 one in the same run.
inline constexpr double kTapVisit = 8.0;
} // namespace layerCostWeights

// Where a layer may write its next frame [1, F, C] straight into the buffer of the layer
// it feeds: feature f's C channels at values + f * rowStride (rowStride >= C). No place
// when values is null. What a consumer offers; the producer holds it in an OpenPlace.
struct FramePlace
{
    float* values = nullptr;
    int32_t rowStride = 0;
};

class BaseLayer;

// A place for a layer's next frame, opened in its only consumer (BaseLayer::openPlace).
// Frames written in place save the copy a consumer would make of a frame it keeps (a
// concatenation's queue and its output). The producer writes the whole frame there and
// hands it on with deliver; a place let go undelivered (destroyed, also while an
// exception passes) is abandoned, which leaves the consumer as if it had never offered
// it. While the place is open the producer reaches its consumer through nothing else:
// the place offers no other call, and forwarding a frame, an empty step or a second
// place are asserted against. Move-only; allocates nothing.
class [[nodiscard]] OpenPlace
{
public:
    // No place.
    OpenPlace() = default;
    OpenPlace(OpenPlace&& other) noexcept;
    // Abandons the place this one held, if any.
    OpenPlace& operator=(OpenPlace&& other) noexcept;
    OpenPlace(const OpenPlace&) = delete;
    OpenPlace& operator=(const OpenPlace&) = delete;
    ~OpenPlace();

    // False when the consumer offered no place: the producer forwards its frame as usual.
    explicit operator bool() const { return place.values != nullptr; }
    float* values() const { return place.values; }
    int32_t rowStride() const { return place.rowStride; }

    // Hands the frame on, closing the place, and returns what the consumer's process
    // would have returned for it. Only on an open place, which it spends.
    bool deliver() &&;

private:
    friend class BaseLayer;
    OpenPlace(BaseLayer& offeredBy, const BaseLayer& offeredTo, FramePlace offered) noexcept;
    void abandon() noexcept;

    BaseLayer* consumer = nullptr;
    const BaseLayer* producer = nullptr;
    FramePlace place;
};

class BaseLayer
{
public:
    BaseLayer() = default;
    // Reads the source name from the record, looks it up with `at` (std::out_of_range for
    // an unknown name) and registers this layer as that layer's consumer (registerWith).
    // The derived constructor reads the rest of the record afterwards: should it throw, the
    // registration is undone with the half-built layer.
    BaseLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);
    // Leaves the consumer list of every source it registered with that still exists.
    virtual ~BaseLayer();

    BaseLayer(const BaseLayer&) = delete;
    BaseLayer& operator=(const BaseLayer&) = delete;

    virtual bool process(const Tensor& input, BaseLayer* source);
    virtual void reset();
    // Latency in model-input frames of this layer and everything downstream along the
    // slowest path; frameScale = model-input frames per frame at this layer's input.
    virtual int32_t latency(int32_t frameScale);
    virtual void emptyStep();

    // The dry run of the load (LayerSchedule.h): what process and emptyStep schedule, with
    // no arithmetic, kept in the run's state for this layer. scheduleFrame returns what
    // process would: whether a frame reached the graph's output. The defaults suit a layer
    // that emits one frame for each frame it takes and passes empty steps on; a layer that
    // schedules otherwise overrides both its processing and these, through the same rules.
    virtual bool scheduleFrame(ScheduleRun& run, const BaseLayer* source) const;
    virtual void scheduleEmptyStep(ScheduleRun& run) const;
    // The fixed values of this layer's schedule (its kind, offsets, strides, warm-up, queues).
    virtual void describeSchedule(LayerScheduleState& state) const;

    // Shape check: the frame this layer emits for frames of the given shapes, one per
    // source in source order. Raises std::invalid_argument when the layer cannot process
    // such frames within its own tensors.
    virtual FrameShape outputShape(const std::vector<FrameShape>& inputs) const = 0;
    // Budget check: the cost of this layer for frames of the given shapes, which
    // outputShape accepted with the result `emitted`. The default suits an element-wise
    // layer: its output frame and one working frame, one operation per output value.
    virtual LayerBudget budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const;
    // What the default budget counts per output value (see layerCostWeights).
    virtual double operationsPerValue() const { return layerCostWeights::kCopy; }

    void addConsumer(BaseLayer* consumer);
    bool forwardToConsumers(const Tensor& output);
    const std::list<BaseLayer*>& getConsumers() const { return consumers; }

    // The layer this one was registered with by its record (null for the graph's input,
    // and for queued layers, which keep a list of sources instead).
    BaseLayer* getRecordSource() const { return recordSource; }

    // Frames and empty steps handed to this layer: how tests hold the dry run to what the graph does.
    int64_t getStepsTaken() const { return stepsTaken; }

protected:
    // forwardToConsumers and BaseLayer::emptyStep in a dry run.
    bool scheduleForward(ScheduleRun& run) const;
    void schedulePassEmptyStep(ScheduleRun& run) const;
    // The place of this layer's next frame [1, features, channels] in its consumer, which
    // the layer delivers instead of forwarding the frame (see OpenPlace). No place when
    // the layer has other consumers or the consumer offers none.
    OpenPlace openPlace(int32_t features, int32_t channels);
    // Whether a source has a place open in this layer.
    bool hasOpenPlace() const { return openPlaceSource != nullptr; }

    // The one way a layer registers with a source its record names. The registration
    // lasts while both layers do: a layer destroyed first, also one whose constructor
    // throws after this call, takes itself off the source's list, so no source is left
    // pointing at a destroyed layer; a source destroyed first is never touched again.
    // Consumers added with addConsumer are the caller's to keep valid.
    void registerWith(BaseLayer& source);

    std::list<BaseLayer*> consumers;
    BaseLayer* recordSource = nullptr;
    // One per call, counted where a step is handed over rather than in every override.
    int64_t stepsTaken = 0;

private:
    friend class OpenPlace;
    // The consumer's side of a place, for `source`, one of its sources, which has no
    // place open here. The default offers none. takePlacedFrame follows an offer whose
    // frame has been written and returns what process would have returned for it;
    // abandonPlace follows one whose frame never will be, and undoes what the offer did.
    virtual FramePlace offerPlace(const BaseLayer* source, int32_t features, int32_t channels);
    virtual bool takePlacedFrame(const BaseLayer* source);
    virtual void abandonPlace(const BaseLayer* source) noexcept;

    // The source whose place is open in this layer, while one is.
    const BaseLayer* openPlaceSource = nullptr;

    struct Registration
    {
        BaseLayer* source;
        std::list<BaseLayer*>::iterator entry; // in source->consumers; list nodes never move
        std::weak_ptr<const char> sourceAlive;
    };
    std::vector<Registration> registrations;
    // Expires with this layer: how its registered consumers tell that it is gone. Made when
    // the first one registers.
    std::shared_ptr<const char> lifetime;
};

// Graph entry: hands the whole tensor to every consumer.
class InputLayer : public BaseLayer
{
public:
    bool process(const Tensor& input, BaseLayer* source) override;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;
};

// Graph exit: keeps every tensor it receives until `collect`.
class OutputLayer : public BaseLayer
{
public:
    OutputLayer() = default;
    OutputLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    bool process(const Tensor& input, BaseLayer* source) override;
    void reset() override;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;
    bool scheduleFrame(ScheduleRun& run, const BaseLayer* source) const override;

    // All tensors received since the last collect, concatenated along dim 0; an empty
    // tensor when there are none. Raises std::invalid_argument when they disagree in
    // features or channels (or are not [frames, features, channels]); the kept tensors
    // are dropped either way.
    Tensor collect();
    // The same into `result`, reusing its block: no frames give an empty shape (the block
    // stays). Allocates only when `result` is shared or too small.
    void collectInto(Tensor& result);

private:
    ChargedList<Tensor> outputs;
    // Nodes of `outputs` already collected, their tensors released; reused by process.
    ChargedList<Tensor> spareOutputs;
};

struct InputQueue
{
    ChargedList<Tensor> frames;
    BaseLayer* source = nullptr;
    // Nodes of frames already combined, each keeping its block for the next frame.
    ChargedList<Tensor> spare;
    // The source's position in the source list.
    size_t index = 0;
    // The source's oldest frame not yet combined lies in place (see takeInPlace) rather
    // than in `frames`; `frames` holds only later ones.
    bool placed = false;
};

// Base of layers with several sources: one frame queue per source; whenever every queue
// holds a frame, one frame of each is combined. Frames pair by arrival count.
class BaseQueuedLayer : public BaseLayer
{
public:
    // Reads an int16 source count and that many source names, registering with each
    // (registerWith). A source named twice is refused (std::invalid_argument): its second
    // queue would never fill.
    BaseQueuedLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    // Raises std::invalid_argument for a frame from a layer that is not a source, and
    // for an input with a negative dim (its frames could not be located in its floats).
    bool process(const Tensor& input, BaseLayer* source) override;
    // Drops every queued frame and every spare node with its block, so that a layer
    // reset after memory ran out holds nothing; the next frames allocate again.
    void reset() override;

    // One frame per source, in source order. A frame of a source whose frame lies in place
    // (wasPlaced) is an empty tensor.
    virtual bool combine(std::vector<Tensor>& frames, std::vector<BaseLayer*> sources) = 0;
    // The scratch frame and the output; a copy of each frame taken, and one operation per
    // input value for each frame emitted. The queued frames are counted from the dry run's
    // queue lengths.
    LayerBudget budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const override;
    // One queue per source: frames pair by arrival count, as in runReadyFrames.
    bool scheduleFrame(ScheduleRun& run, const BaseLayer* source) const override;
    void describeSchedule(LayerScheduleState& state) const override;
    // What runReadyFrames calls for each set of frames. The default hands combine a copy
    // of the source list, which allocates; layers that do not read the sources override
    // this to combine without that copy.
    virtual bool combineReady(std::vector<Tensor>& frames);

    const std::vector<BaseLayer*>& getSources() const { return sources; }

protected:
    bool runReadyFrames();

    // The queue of a source; std::invalid_argument for a layer that is not a source.
    InputQueue& queueOf(const BaseLayer* source);
    // For a derived layer that keeps frames in a place of its own: whether a frame that
    // `queue`'s source delivers now is the oldest one of that source not yet combined.
    static bool nextIsOldest(const InputQueue& queue) { return !queue.placed && queue.frames.empty(); }
    // Counts the source's oldest frame not yet combined as lying in place (the derived
    // layer has put it there): `queue.frames` must hold only later ones. Runs no combine.
    void markPlaced(InputQueue& queue);
    // Whether frame k of the combine running now came from a place (its tensor then is
    // empty).
    bool wasPlaced(size_t k) const { return k < readyPlaced.size() && readyPlaced[k] != 0; }
    // Hook of process, once the frames' dims are known to be non-negative and before any
    // is queued: a derived layer may refuse them (raising) for `queue`'s source. The
    // default takes every shape.
    virtual void admitFrames(const InputQueue& queue, int32_t frames, int32_t features, int32_t channels);
    // Hook of process: may put a single frame [1, features, channels] of `queue`'s source
    // in place instead of queuing a copy, and then returns true, having marked it
    // (markPlaced) if it is the source's oldest frame not yet combined. Called only while
    // the source has no queued frames. The default queues every frame.
    virtual bool takeInPlace(InputQueue& queue, const float* frame, int32_t features, int32_t channels);

    std::vector<BaseLayer*> sources;
    std::list<InputQueue> queues;
    Tensor scratch;

private:
    // Each source's queue, so that a frame reaches its queue without a search through
    // the sources; the queues are list nodes, which never move.
    std::unordered_map<const BaseLayer*, InputQueue*> queueOfSource;
    // Queues without a frame: the layer combines only while this is 0, so a delivery
    // looks at the one queue it fills instead of at every queue.
    size_t emptyQueues = 0;

    // The frames of one combine; a member so that its storage is reused.
    std::vector<Tensor> readyFrames;
    // Per source, whether its frame of the combine running now came from a place; sized
    // with the source list.
    std::vector<char> readyPlaced;
};

} // namespace tovel
