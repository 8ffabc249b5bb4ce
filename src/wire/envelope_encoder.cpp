// Batch -> protobuf WriteRequest -> one Snappy block -> Base64 -> metrics envelope JSON.
// Every stage writes into a buffer the encoder keeps, so the steady state allocates nothing.
#include <fmt/format.h>
#include <snappy.h>

#include <cstring>
#include <string>

#include "wire/base64.h"
#include "wire/wire_format.h"
#include "wire/write_request.h"

namespace halvern::wire {
namespace {

// The fixed text around the body. Every value is plain ASCII, so nothing needs escaping, and the
// two header keys are in ascending byte order. The body is never empty (a Snappy block has at
// least one byte), so the "body" key is always present.
constexpr std::string_view kEnvelopeHead =
    R"({"type":"metrics","method":"POST","path":"api/v1/write","headers":{)"
    R"("Content-Type":"application/x-protobuf","X-Prometheus-Remote-Write-Version":"0.1.0"},)"
    R"("body":")";
constexpr std::string_view kEnvelopeTail = R"("})";

// Grows `buffer` to at least `size` bytes; never shrinks, so reuse costs no zero-filling.
void ensureSize(std::string& buffer, std::size_t size) {
  if (buffer.size() < size) buffer.resize(size);
}

}  // namespace

Result<EncodedEnvelope> EnvelopeEncoder::encode(
    std::span<const std::span<const TimeSeries>> parts) {
  const std::uint64_t protoSize = measureWriteRequest(parts, seriesSizes_);
  if (protoSize > kMaxWriteRequestBytes) {
    return Error::embed(
        "failed to serialize metrics",
        Error::make(fmt::format("WriteRequest of {} bytes exceeds the protobuf limit of {} bytes",
                                protoSize, kMaxWriteRequestBytes)));
  }

  proto_.resize(protoSize);
  writeWriteRequest(proto_.data(), parts, seriesSizes_);

  ensureSize(compressed_, snappy::MaxCompressedLength(proto_.size()));
  snappy::RawCompress(proto_.data(), proto_.size(), compressed_.data(), &compressedSize_);

  const std::size_t bodySize = base64Length(compressedSize_);
  json_.resize(kEnvelopeHead.size() + bodySize + kEnvelopeTail.size());
  char* out = json_.data();
  std::memcpy(out, kEnvelopeHead.data(), kEnvelopeHead.size());
  out = encodeBase64(reinterpret_cast<const unsigned char*>(compressed_.data()), compressedSize_,
                     out + kEnvelopeHead.size());
  std::memcpy(out, kEnvelopeTail.data(), kEnvelopeTail.size());

  return EncodedEnvelope{json_, compressedSize_};
}

}  // namespace halvern::wire
