// The sorted listing of file sets: SortFileList on its own, and ListFiles on
// real files in a scratch queue folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "queue/file_queue.h"
#include "store/formats.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"

namespace quorvel {
namespace {

using Names = std::vector<std::string>;

// SortFileList reorders the vector it is given, so the helper takes its argument by value. A test
// can then pass a braced list and compare the returned copy, while its own list, such as the one
// each arrangement is built from, stays untouched.
Names Sorted(Names names) {
  CFileQueue::SortFileList(names);
  return names;
}

TEST(SortFileListTest, EmptyAndSingleLists) {
  EXPECT_EQ(Sorted({}), Names{});
  EXPECT_EQ(Sorted({"PTRIN200503140000.DAT"}), Names{"PTRIN200503140000.DAT"});
}

TEST(SortFileListTest, ThreeNamesFoundOutOfOrder) {
  // The expected list needs its outer parentheses: the preprocessor splits macro arguments at
  // commas inside braces, but not at those inside parentheses.
  EXPECT_EQ(Sorted({"PTRIN200503150000.DAT", "PTRIN200503140001.DAT", "PTRIN200503140000.DAT"}),
            (Names{"PTRIN200503140000.DAT", "PTRIN200503140001.DAT", "PTRIN200503150000.DAT"}));
}

TEST(SortFileListTest, EveryArrangementOfFourNamesComesOutInOrder) {
  // Neighbours differ in a different place each time: first in the year digits, then in the last
  // four digits, then in the day. 200412319998 must come before 200503140000 although its last
  // four digits are larger.
  const Names ordered = {"PTROUT200412319998.DAT", "PTROUT200503140000.DAT",
                         "PTROUT200503140001.DAT", "PTROUT200503150000.DAT"};
  // The indices must start in ascending order, because next_permutation returns false once it
  // wraps round to that order. Starting from 3, 2, 1, 0 the loop would run only once.
  std::vector<int> order = {0, 1, 2, 3};
  int arrangements = 0;
  do {
    Names names;
    for (int i : order) names.push_back(ordered[i]);
    EXPECT_EQ(Sorted(names), ordered) << order[0] << order[1] << order[2] << order[3];
    ++arrangements;
  } while (std::next_permutation(order.begin(), order.end()));
  // 4! = 24, so a loop that ended early cannot pass unnoticed.
  EXPECT_EQ(arrangements, 24);
}

TEST(SortFileListTest, LowerCaseNamesTakeTheirPlaceByFileNo) {
  // In plain byte order 'p' (0x70) follows 'P' (0x50), which would put ptrin200503140001.dat last.
  // It is expected second, between 0000 and 0002.
  EXPECT_EQ(Sorted({"PTRIN200503150000.DAT", "ptrin200503140001.dat", "PTRIN200503140000.DAT",
                    "PTRIN200503140002.DAT"}),
            (Names{"PTRIN200503140000.DAT", "ptrin200503140001.dat", "PTRIN200503140002.DAT",
                   "PTRIN200503150000.DAT"}));
}

// After the common prefix, 'X' (0x58) is compared with a digit (0x30 to 0x39), so even
// 299912319998 comes first. The two X names tie when case is ignored and stay as found.
TEST(SortFileListTest, NameWithoutDigitsSortsAfterEveryFileNo) {
  EXPECT_EQ(Sorted({"PTRINX.DAT", "PTRIN200503150000.DAT", "PTRIN299912319998.DAT", "ptrinx.dat",
                    "PTRIN200503140000.DAT"}),
            (Names{"PTRIN200503140000.DAT", "PTRIN200503150000.DAT", "PTRIN299912319998.DAT",
                   "PTRINX.DAT", "ptrinx.dat"}));
}

// Names that differ only in case compare equal and keep the order in which
// they were found, whichever it is.
TEST(SortFileListTest, NamesEqualIgnoringCaseKeepTheirOrder) {
  EXPECT_EQ(Sorted({"PTRIN200503140001.DAT", "ptrin200503140000.dat", "PTRIN200503140000.DAT",
                    "Ptrin200503140000.Dat"}),
            (Names{"ptrin200503140000.dat", "PTRIN200503140000.DAT", "Ptrin200503140000.Dat",
                   "PTRIN200503140001.DAT"}));
  // The three tied spellings now arrive in the reverse of their earlier order, so a sort that
  // broke ties by spelling would fail one of the two checks.
  EXPECT_EQ(Sorted({"Ptrin200503140000.Dat", "PTRIN200503140000.DAT", "PTRIN200503140001.DAT",
                    "ptrin200503140000.dat"}),
            (Names{"Ptrin200503140000.Dat", "PTRIN200503140000.DAT", "ptrin200503140000.dat",
                   "PTRIN200503140001.DAT"}));
}

class ListFilesTest : public test::QueueDirTest {
 protected:
  // The folder is set directly and Open is not called, so nothing Open does can add to the files
  // or the lock calls the tests observe.
  ListFilesTest() { test::Fields(q_).strRootDir = dir_.path(); }

  // A failed ASSERT_TRUE returns from this helper only; the calling test is marked failed but goes
  // on.
  void Create(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      ASSERT_TRUE(test::WriteFileBytes(dir_.File(name), "         0 0"));
    }
  }

  // Declared before q_, so it is constructed first and destroyed after it: the queue object lives
  // entirely within the testing platform's lifetime.
  platform::ScopedTestingPlatform tp_;
  CFileQueue q_;
};

TEST_F(ListFilesTest, NoMatchEmptiesTheList) {
  Create({"NOIN.DAT", "NOOUT.DAT", "DATA200503140000.DAT", "PTROUT200503140000.DAT"});
  // One stale entry fits the pattern itself, so the list must be replaced by what is on disk, not
  // appended to or merely filtered.
  Names list = {"PTRIN200503130000.DAT", "left over"};
  EXPECT_EQ(q_.ListFiles(store::kInPtrPattern, list), 0);
  EXPECT_TRUE(list.empty());
}

TEST_F(ListFilesTest, OneMatch) {
  Create({"PTRIN200503140000.DAT", "DATA200503140000.DAT"});
  Names list = {"left over"};
  EXPECT_EQ(q_.ListFiles(store::kInPtrPattern, list), 1);
  EXPECT_EQ(list, Names{"PTRIN200503140000.DAT"});
}

TEST_F(ListFilesTest, ThreeFilesComeOutSorted) {
  Create({"PTRIN200503150000.DAT", "PTRIN200503140001.DAT", "PTRIN200503140000.DAT"});
  Names list;
  EXPECT_EQ(q_.ListFiles(store::kInPtrPattern, list), 3);
  EXPECT_EQ(list,
            (Names{"PTRIN200503140000.DAT", "PTRIN200503140001.DAT", "PTRIN200503150000.DAT"}));
}

// Only the pattern's own kind is listed, only from the queue folder itself;
// the match ignores case, and a name that merely fits the pattern is listed
// and sorts last.
TEST_F(ListFilesTest, ListsOnlyTheMatchingKindInTheQueueFolder) {
  Create({"NOIN.DAT", "NOOUT.DAT", "PTRIN200503140000.DAT", "ptrin200503140001.dat",
          "PTRIN200503150000.DAT", "PTRINX.DAT", "PTROUT200503140000.DAT", "PTROUT200503140001.DAT",
          "DATA200503140000.DAT", "DATA200503140001.DAT", "PTRIN200503130000.ARC"});
  // These numbers are lower than those in the queue folder, so a search that entered the
  // subfolders would put them first and return 6, not 4.
  ASSERT_TRUE(test::WriteFileBytes(dir_.Archive() + "PTRIN200503120000.DAT", ""));
  ASSERT_TRUE(test::WriteFileBytes(dir_.Attachment() + "PTRIN200503120001.DAT", ""));

  Names in;
  EXPECT_EQ(q_.ListFiles(store::kInPtrPattern, in), 4);
  EXPECT_EQ(in, (Names{"PTRIN200503140000.DAT", "ptrin200503140001.dat", "PTRIN200503150000.DAT",
                       "PTRINX.DAT"}));
  // The part after PTRIN serves as the file number even when it holds no digits, here with the
  // extension still attached.
  EXPECT_EQ(store::FileNoOfListedName(in.back(), store::kInSide), "X.DAT");

  Names out;
  EXPECT_EQ(q_.ListFiles(store::kOutPtrPattern, out), 2);
  EXPECT_EQ(out, (Names{"PTROUT200503140000.DAT", "PTROUT200503140001.DAT"}));

  // Listing takes no lock: the archive worker lists while the reader works.
  EXPECT_EQ(tp_->Calls(platform::Call::WaitLock), 0);
}

// No attribute filter applies: a folder whose name fits the pattern is
// listed like a file.
TEST_F(ListFilesTest, FolderWithAMatchingNameIsListed) {
  Create({"PTRIN200503140000.DAT"});
  ASSERT_TRUE(host::MakeDirectory(dir_.File("PTRIN200503150000.DAT")));
  Names list;
  EXPECT_EQ(q_.ListFiles(store::kInPtrPattern, list), 2);
  EXPECT_EQ(list, (Names{"PTRIN200503140000.DAT", "PTRIN200503150000.DAT"}));
}

TEST_F(ListFilesTest, SearchThatCannotStartListsNothing) {
  // With a matching file present, the 0 can only come from the failed search. The caller sees the
  // same result as for no match: 0 and an emptied list.
  Create({"PTRIN200503140000.DAT"});
  tp_->Fail(platform::Call::Find);
  Names list = {"left over"};
  EXPECT_EQ(q_.ListFiles(store::kInPtrPattern, list), 0);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace quorvel
