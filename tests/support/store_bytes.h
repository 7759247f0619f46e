// The bytes of the store's files, built by hand for the tests: each field
// laid out as the store format gives it, without any of the library's own
// formatting, so that a test that compares files byte for byte states the
// layout it expects and catches a fault in the library's formatting instead
// of sharing it.
#ifndef QUORVEL_TESTS_SUPPORT_STORE_BYTES_H_
#define QUORVEL_TESTS_SUPPORT_STORE_BYTES_H_

#include <cstddef>
#include <string>

namespace quorvel {
namespace test {

// `text` right-aligned in `width` characters, as the store's "% Nd" and
// "% Ns" fields are; a longer text is kept whole.
inline std::string PadLeft(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The 12 bytes of a pointer file: the offset right-aligned in ten
// characters, the flag in two.
inline std::string PtrRecord(long offset, int flag) {
  return PadLeft(std::to_string(offset), 10) + PadLeft(std::to_string(flag), 2);
}

// A record from its parts, each given as the bytes that go to the file: a
// length field of any 8 bytes and any trailer, so that damage can be built.
inline std::string RawRecord(const std::string& type, const std::string& length_field,
                             const std::string& name_field, const std::string& body,
                             const std::string& trailer) {
  return type + length_field + name_field + body + trailer;
}

// A well-formed data record: the 64-byte header ("MN" without attachment,
// "MA" with one; the body's length right-aligned in eight characters; the
// attachment's name right-aligned in 54), the body, CR LF.
inline std::string DataRecord(const std::string& body, const std::string& attachment = "") {
  return RawRecord(attachment.empty() ? "MN" : "MA", PadLeft(std::to_string(body.size()), 8),
                   PadLeft(attachment, 54), body, "\r\n");
}

}  // namespace test
}  // namespace quorvel

#endif  // QUORVEL_TESTS_SUPPORT_STORE_BYTES_H_
