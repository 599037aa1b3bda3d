#include "qel/modules/frames.h"

namespace qel::frames {

namespace {

std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void Put32(std::vector<std::uint8_t>* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool KnownKind(std::uint32_t kind) {
  return kind >= static_cast<std::uint32_t>(Kind::kReputationRequest) &&
         kind <= static_cast<std::uint32_t>(Kind::kError);
}

}  // namespace

bool Encode(const Frame& frame, std::vector<std::uint8_t>* out) {
  if (frame.payload.size() > kMaxFrameLength - 8) return false;
  out->reserve(out->size() + kHeaderSize + frame.payload.size());
  Put32(out, static_cast<std::uint32_t>(8 + frame.payload.size()));
  Put32(out, static_cast<std::uint32_t>(frame.kind));
  Put32(out, frame.request_id);
  out->insert(out->end(), frame.payload.begin(), frame.payload.end());
  return true;
}

void FrameReader::Feed(std::span<const std::uint8_t> bytes) {
  if (malformed_) return;
  // Drop what was handed out before growing the buffer.
  if (consumed_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

ReadResult FrameReader::Next(Frame* frame) {
  if (malformed_) return ReadResult::kMalformed;
  const std::size_t left = buffer_.size() - consumed_;
  if (left < 4) return ReadResult::kNeedMore;
  const std::uint8_t* p = buffer_.data() + consumed_;
  const std::uint32_t length = U32(p);
  if (length < 8 || length > kMaxFrameLength) {
    malformed_ = true;
    return ReadResult::kMalformed;
  }
  if (left < 8) return ReadResult::kNeedMore;
  if (!KnownKind(U32(p + 4))) {
    malformed_ = true;
    return ReadResult::kMalformed;
  }
  if (left - 4 < length) return ReadResult::kNeedMore;
  frame->kind = static_cast<Kind>(U32(p + 4));
  frame->request_id = U32(p + 8);
  frame->payload.assign(p + kHeaderSize, p + 4 + length);
  consumed_ += 4 + std::size_t{length};
  return ReadResult::kFrame;
}

ReadResult DecodeOne(std::span<const std::uint8_t> bytes, Frame* frame) {
  FrameReader reader;
  reader.Feed(bytes);
  const ReadResult read = reader.Next(frame);
  if (read == ReadResult::kFrame && reader.Buffered() != 0) return ReadResult::kMalformed;
  return read == ReadResult::kNeedMore ? ReadResult::kMalformed : read;
}

}  // namespace qel::frames
