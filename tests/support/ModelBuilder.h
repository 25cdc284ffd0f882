#pragma once

// Writes the little-endian records of a model file: strings, tensor records, layer
// records and the model header, so that a fixture is a few lines in a test.
//
//   ByteWriter w;
//   w.str("input").tensor({2, 3}, values).i8(1);
//   auto stream = makeStream(w.bytes);

#include "make-models/ModelWriter.h"
#include "support/MemoryStream.h"

#include <memory>
#include <vector>

namespace tovel::test
{

// The model-file writer of the tools, plus the stream a reader under test takes.
class ByteWriter : public tools::RecordWriter<ByteWriter>
{
public:
    std::shared_ptr<BinaryInputStream> stream() const { return makeStream(bytes); }
};

using tools::ModelHeader;

} // namespace tovel::test
