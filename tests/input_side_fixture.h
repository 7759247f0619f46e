// A small fixture for the producer's tests: a scratch queue folder, the
// testing platform with the clock pinned to 14 March 2005, one CFileQueue
// used as the producer, and helpers that read and write the store's files
// byte for byte.
//
// The expected bytes are built by hand (support/store_bytes.h), not with the
// library's own format functions, so that a fault in those shows.
#ifndef QUORVEL_TESTS_INPUT_SIDE_FIXTURE_H_
#define QUORVEL_TESTS_INPUT_SIDE_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "support/store_bytes.h"

namespace quorvel {
namespace test {

// The date every producer test starts on.
constexpr platform::Date kMarch14{2005, 3, 14};
constexpr char kBanner[] = "\r\n初始化输入队列\r\n";

// What one rollover prints, in order.
inline std::string RolloverConsole(long old_offset, const std::string& new_file_no) {
  char offset[16];
  std::snprintf(offset, sizeof offset, "%10ld", old_offset);
  return std::string("\r\n队列切换文件时写入的指针位置:") + offset + " 1\r\n\r\n" +
         "队列切换文件时写入的文件号:" + new_file_no + "\r\n";
}

inline std::string PtrInName(const std::string& file_no) { return "PTRIN" + file_no + ".DAT"; }
inline std::string DataName(const std::string& file_no) { return "DATA" + file_no + ".DAT"; }

class InputSideTest : public QueueDirTest {
 protected:
  InputSideTest() : source_(host::MakeTempDirectory("qa")) {
    EXPECT_FALSE(source_.empty());
    os_->PinToday(kMarch14);
  }
  ~InputSideTest() override {
    queue_.Close(0);
    if (!source_.empty()) host::RemoveTree(source_);
  }

  int Open() { return queue_.Open(dir_.path(), 0); }
  int Enqueue(const std::string& body, const char* attach = nullptr, int flag = 0) {
    return queue_.Enqueue(body.data(), static_cast<int>(body.size()), flag, attach);
  }
  // The request for a new file set: no body, flag 1.
  int RequestRollover() { return queue_.Enqueue(nullptr, 0, 1, nullptr); }

  bool Exists(const std::string& name) { return platform::Default().PathExists(dir_.File(name)); }
  std::string Bytes(const std::string& name) {
    if (!Exists(name)) return "<missing " + name + ">";
    return ReadFileBytes(dir_.File(name));
  }
  void Put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(WriteFileBytes(dir_.File(name), bytes)) << name;
  }
  // A store written by hand: NOIN.DAT naming `file_no`, its pointer record,
  // and its DATA file.
  void PutStore(const std::string& file_no, long offset, int flag, const std::string& data) {
    Put("NOIN.DAT", file_no);
    Put(PtrInName(file_no), PtrRecord(offset, flag));
    Put(DataName(file_no), data);
  }

  // The names in the queue folder (the two subfolders included), sorted,
  // without the POSIX lock file.
  std::vector<std::string> Listing() {
    std::vector<std::string> names = platform::Default().FindFiles(dir_.path() + "*");
    names.erase(std::remove(names.begin(), names.end(), platform::kLockFileName), names.end());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every file of the queue folder (subfolders left out) and of its
  // Attachment folder with its bytes, to show that a call changed nothing.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    for (const std::string& name : Listing()) {
      if (host::IsDirectory(dir_.File(name))) continue;
      files[name] = ReadFileBytes(dir_.File(name));
    }
    for (const std::string& name : platform::Default().FindFiles(dir_.Attachment() + "*")) {
      files["Attachment/" + name] = ReadFileBytes(dir_.Attachment() + name);
    }
    return files;
  }

  // A file to attach, outside the store: `name` in a folder of its own with
  // a short path, so that long attachment names still fit the 128-byte full
  // path.
  std::string MakeAttachment(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(WriteFileBytes(source_ + name, bytes));
    return source_ + name;
  }
  const std::string& SourceFolder() const { return source_; }

  // Runs the helper input_stop_after_write (producer_test.cpp) on this
  // test's folder: a producer process that ends right after its `writes`-th
  // write during `action` ("open", "append" or "rollover"). Returns its exit
  // code: 77 when it was stopped, 0 when the action completed first.
  int StopAfterWrite(int writes, const std::string& action) {
    host::Child child = test::StartHelper("input_stop_after_write",
                                          {dir_.path(), std::to_string(writes), action}, true);
    EXPECT_NE(child.id, 0);
    const int code = host::Wait(child, test::kPatienceMs);
    host::Release(&child);
    return code;
  }

  // Every message a consumer of this folder gets, in order, until it has
  // nothing more. A consumer that reaches the end of a set the writer has
  // left moves on and answers "nothing waiting" once, so only a few such
  // answers in a row mean the end.
  std::vector<std::string> ConsumeAll() {
    CFileQueue reader;
    std::vector<std::string> bodies;
    EXPECT_EQ(reader.Open(dir_.path(), 1), 0);
    std::vector<char> buffer(20001);
    char name[128];
    for (int nothing = 0, i = 0; nothing < 3 && i < 1000; ++i) {
      int length = 0;
      const int result = reader.Dequeue(buffer.data(), &length, 1, name);
      if (result == 0) {
        bodies.emplace_back(buffer.data(), static_cast<std::size_t>(length));
        nothing = 0;
        continue;
      }
      EXPECT_EQ(result, -3);
      ++nothing;
    }
    reader.Close(1);
    return bodies;
  }

  // Installed before the queue is made and removed after it is gone.
  platform::ScopedTestingPlatform os_;
  CFileQueue queue_;
  std::string source_;
};

}  // namespace test
}  // namespace quorvel

#endif  // QUORVEL_TESTS_INPUT_SIDE_FIXTURE_H_
