// What counts as a data record, in one place. The reader of the queue, the
// inspection of `quorvel check` and the fuzz targets all decide with these
// functions whether a record starts at an offset, so that they can never
// disagree about where the messages of a DATA file are.
//
// A record is accepted at an offset when, inside the region that may be
// read (the published part of the file):
//   - the whole 64-byte header lies in the region and begins with the type
//     "MA" or "MN";
//   - its length field reads from 0 to 20000;
//   - for "MA", the attachment field holds a plain file name (see
//     IsPlainFileName) after its padding blanks, and no NUL byte;
//   - the body and a trailer of exactly CR LF lie in the region too.
// Anything else is damage, passed over one byte at a time. Pure functions
// only; nothing here touches a file.
#ifndef QUORVEL_STORE_RECORD_SCANNER_H_
#define QUORVEL_STORE_RECORD_SCANNER_H_

#include <cstdint>
#include <string>

namespace quorvel {
namespace store {

// A file name that may be joined to the Attachment folder and stays inside
// it: not empty, not "." or "..", without a path separator ('/' or '\\'), a
// drive or stream colon (':') or a control character. The writer refuses an
// attachment whose name is not plain, and the reader treats such a name in a
// record as damage, so a record can never send its consumer to a file
// outside the folder.
bool IsPlainFileName(const std::string& name);

// The fields of a header that passed the header rule.
struct RecordHeader {
  int body_length = 0;
  bool attachment = false;  // type "MA"
  std::string stored_name;  // the 54-byte field as stored, blanks included ("" for "MN")
};

// The header rule: `available` bytes of a candidate header are at `header`
// (fewer than 64 never make a header). True, with `out` filled, when they
// form one.
bool ParseRecordHeader(const char* header, std::int64_t available, RecordHeader* out);

// The trailer rule: exactly CR LF.
constexpr bool IsRecordTrailer(unsigned char first, unsigned char second) {
  return first == '\r' && second == '\n';
}

// Whether a record whose header passed the rule and starts at `offset` ends
// inside a region that ends at `limit`.
bool RecordFits(std::int64_t offset, int body_length, std::int64_t limit);

// The whole rule over bytes in memory: `data` holds the region [0, limit).
// True, with `out` filled, when a record starts at `offset`.
bool RecordAt(const char* data, std::int64_t limit, std::int64_t offset, RecordHeader* out);

// The first offset at or after `from` where a record starts, or -1 when
// none does before `limit`; `out` receives its header.
std::int64_t FindRecord(const char* data, std::int64_t limit, std::int64_t from, RecordHeader* out);

}  // namespace store
}  // namespace quorvel

#endif  // QUORVEL_STORE_RECORD_SCANNER_H_
