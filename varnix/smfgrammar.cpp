#include "varnix/smfgrammar.h"

namespace varnix {

namespace {

// Bytes that the span lacks for `need` bytes from p: the result for an event
// that does not end inside the span.
inline Decoded short_of(bool bounded, bool more, Decoded atfileend) {
  if (bounded) return Decoded::pasttrack;
  return more ? Decoded::needmore : atfileend;
}

// The body of a system exclusive message from q, the byte after its status.
// `have` bytes are at hand, `maxlength` bytes belong to the track.  The
// usual form has a variable-length prefix (ending within its first four
// bytes) whose count ends on an F7; any other body runs from q to the first
// F7, its would-be prefix included.
Decoded sysexbody(const unsigned char* q, std::size_t have, uint64_t maxlength, bool more, DecodedEvent& out) {
  uint32_t length = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < 4 && i < maxlength; ++i) {
    if (i >= have) {
      if (more) return Decoded::needmore;
      break;
    }
    length = (length << 7) | (q[i] & 0x7Fu);
    if (q[i] < 0x80) {
      k = i + 1;
      break;
    }
  }
  if (k > 0 && length > 0 && k + uint64_t{length} <= maxlength) {
    const uint64_t last = k + uint64_t{length} - 1;
    if (last >= have && more) return Decoded::needmore;
    if (last < have && q[last] == kEox) {
      out.data = q + k;
      out.length = length;
      out.size = static_cast<uint32_t>(1 + k + length);
      return Decoded::event;
    }
  }
  const std::size_t limit = maxlength < have ? static_cast<std::size_t>(maxlength) : have;
  for (std::size_t j = 0; j < limit; ++j) {
    if (q[j] == kEox) {
      out.data = q;
      out.length = static_cast<uint32_t>(j + 1);
      out.size = static_cast<uint32_t>(j + 2);
      return Decoded::event;
    }
  }
  if (maxlength <= have) return Decoded::sysexunended;
  return more ? Decoded::needmore : Decoded::sysexfileend;
}

}  // namespace

Decoded decodeevent(const unsigned char* p, std::size_t avail, uint64_t trackleft, bool more, uint8_t running,
                    DecodedEvent& out) {
  // The whole track lies in the span: what crosses its end is garbage.
  const bool bounded = avail >= trackleft;
  if (bounded) {
    avail = static_cast<std::size_t>(trackleft);
    more = false;
  }
  if (avail == 0) return more ? Decoded::needmore : Decoded::fileend1;
  // The usual event, by the rule the hot loops use; one that does not lie
  // whole in the span is decided below.
  const auto channel = [&](unsigned status, const unsigned char* data, uint32_t size) -> uint32_t {
    if (size > avail) return 0;
    const auto databytes = static_cast<uint32_t>(size - (data - p));
    out.status = static_cast<uint8_t>(status);
    out.data1 = data[0];
    out.data2 = databytes > 1 ? data[1] : 0;
    out.metatype = 0;
    out.length = 0;
    out.data = nullptr;
    out.size = size;
    return size;
  };
  if (onchannel(p, running, channel) != 0) return Decoded::event;
  std::size_t i = 1;
  uint8_t status = p[0];
  if (status < 0x80) {
    if (running == 0) {
      out.status = status;
      return Decoded::nostatus;
    }
    status = running;
    i = 0;
  }
  out.status = status;
  out.metatype = 0;
  out.length = 0;
  out.data = nullptr;
  const StatusInfo& info = statusinfo(status);
  switch (info.kind) {
    case EventKind::channel:
    case EventKind::system: {
      const std::size_t need = i + info.databytes;
      if (need > avail) return short_of(bounded, more, Decoded::fileend1);
      out.data1 = info.databytes > 0 ? p[i] : 0;
      out.data2 = info.databytes > 1 ? p[i + 1] : 0;
      out.size = static_cast<uint32_t>(need);
      return Decoded::event;
    }
    case EventKind::meta: {
      out.data1 = out.data2 = 0;
      if (avail < 2) return short_of(bounded, more, Decoded::fileend1);
      out.metatype = p[1];
      uint32_t length = 0;
      const int k = decodevarlen(p + 2, p + avail, length);
      if (k == 0) return short_of(bounded, more, Decoded::fileend2);
      const uint64_t size = 2 + static_cast<uint64_t>(k) + length;
      if (size > avail) return short_of(bounded, more, Decoded::fileend1);
      out.length = length;
      out.data = p + 2 + k;
      out.size = static_cast<uint32_t>(size);
      return Decoded::event;
    }
    case EventKind::sysex:
      out.data1 = out.data2 = 0;
      return sysexbody(p + 1, avail - 1, trackleft - 1, more, out);
    case EventKind::undefined:
    case EventKind::data:
      break;
  }
  return Decoded::undefined;
}

}  // namespace varnix
