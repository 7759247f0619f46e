/*
 * Recognises data records in raw bytes through checks that build on each other. FindRecord tries
 * RecordAt at successive offsets; RecordAt parses the header, checks that the record fits and then
 * reads the trailer. No state is kept between calls, and the caller's header is written only on
 * success.
 */
#include "store/record_scanner.h"

#include "store/formats.h"

namespace quorvel {
namespace store {

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // Where char is signed, bytes from 0x80 up would compare below 0x20 without the cast, and
    // non-ASCII names would be refused.
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

bool ParseRecordHeader(const char* header, std::int64_t available, RecordHeader* out) {
  if (available < kHeaderLength || !IsRecordType(header)) return false;
  // Parsing stops at the first non-digit, so a blank field reads as 0, an empty body.
  const std::int32_t length = ParseDecimal(header + kTypeLength, kLengthFieldLength);
  if (length < 0 || length > kMaxReadBody) return false;
  RecordHeader parsed;
  parsed.body_length = length;
  parsed.attachment = HasAttachment(header);
  if (parsed.attachment) {
    parsed.stored_name.assign(header + kTypeLength + kLengthFieldLength, kAttachNameLength);
    if (parsed.stored_name.find('\0') != std::string::npos) return false;
    // The writer right-aligns the name in its field.
    const std::size_t first = parsed.stored_name.find_first_not_of(' ');
    if (first == std::string::npos || !IsPlainFileName(parsed.stored_name.substr(first))) {
      return false;
    }
  }
  *out = parsed;
  return true;
}

bool RecordFits(std::int64_t offset, int body_length, std::int64_t limit) {
  return offset >= 0 && body_length >= 0 && offset + RecordSize(body_length) <= limit;
}

bool RecordAt(const char* data, std::int64_t limit, std::int64_t offset, RecordHeader* out) {
  if (offset < 0 || offset >= limit) return false;
  RecordHeader header;
  if (!ParseRecordHeader(data + offset, limit - offset, &header)) return false;
  // Must precede the trailer read, as it keeps both trailer bytes inside the region: offset 100
  // with a 10-byte body puts them at 174 and 175, so limit must be at least 176.
  if (!RecordFits(offset, header.body_length, limit)) return false;
  const std::int64_t trailer = offset + kHeaderLength + header.body_length;
  if (!IsRecordTrailer(static_cast<unsigned char>(data[trailer]),
                       static_cast<unsigned char>(data[trailer + 1]))) {
    return false;
  }
  *out = header;
  return true;
}

std::int64_t FindRecord(const char* data, std::int64_t limit, std::int64_t from,
                        RecordHeader* out) {
  for (std::int64_t offset = from < 0 ? 0 : from; offset < limit; ++offset) {
    if (RecordAt(data, limit, offset, out)) return offset;
  }
  return -1;
}

}  // namespace store
}  // namespace quorvel
