#pragma once

// Consumer layers: RecordingLayer, for tests, keeps a copy of every frame it receives,
// counts empty steps, and answers `process` with a value the test sets; LatestFrameSink,
// for benches, keeps only the latest frame.

#include "network/BaseLayer.h"

#include <vector>

namespace tovel::test
{

class RecordingLayer : public BaseLayer
{
public:
    explicit RecordingLayer(bool answer = true) : result(answer) {}

    bool process(const Tensor& input, BaseLayer* from) override
    {
        received.push_back(input);
        sources.push_back(from);
        events.push_back(Event::frame);
        return result;
    }
    void emptyStep() override
    {
        ++emptySteps;
        events.push_back(Event::emptyStep);
        BaseLayer::emptyStep();
    }
    void reset() override { ++resets; }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override { return inputs.at(0); }

    enum class Event
    {
        frame,
        emptyStep
    };

    bool result;
    std::vector<Tensor> received;
    std::vector<BaseLayer*> sources;
    std::vector<Event> events;
    int emptySteps = 0;
    int resets = 0;
};

// A consumer for benches: keeps only the latest frame, as an output layer does between
// collects, so that a timed loop neither grows a list nor allocates beyond the layer.
class LatestFrameSink : public BaseLayer
{
public:
    bool process(const Tensor& input, BaseLayer*) override
    {
        last = input;
        return true;
    }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override { return inputs.at(0); }

    Tensor last;
};

} // namespace tovel::test
