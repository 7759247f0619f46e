// A queue's first day, through the four exported functions, with every byte
// of the store checked: both sides opened on an empty folder (in either
// order), one plain message and one with an attachment put in and taken out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consumer_store.h"
#include "quorvel.h"

namespace quorvel {
namespace {

using test::PadLeft;

class WorkedExampleTest : public test::StoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  ~WorkedExampleTest() override {
    CloseQueue(QUORVEL_INPUT);
    CloseQueue(QUORVEL_OUTPUT);
  }

  bool InputFirst() const { return GetParam(); }

  test::Taken TakeExported(int commit) {
    std::vector<char> buffer(QUORVEL_BUFFER_SIZE, '\x7f');
    char attachment[QUORVEL_ATTACH_NAME_SIZE];
    std::fill(attachment, attachment + sizeof attachment, '\x7f');
    int length = -1;
    test::Taken taken;
    taken.rc = Dequeue(buffer.data(), &length, commit, attachment);
    if (taken.rc == QUORVEL_OK) {
      taken.body.assign(buffer.data(), static_cast<std::size_t>(length));
      taken.attachment = attachment;
    }
    return taken;
  }
};

TEST_P(WorkedExampleTest, FirstDayByteForByte) {
  const std::string root = dir_.path();
  const int first = InputFirst() ? QUORVEL_INPUT : QUORVEL_OUTPUT;
  const int second = InputFirst() ? QUORVEL_OUTPUT : QUORVEL_INPUT;
  ASSERT_EQ(OpenQueue(root.c_str(), first), QUORVEL_OK);
  ASSERT_EQ(OpenQueue(root.c_str(), second), QUORVEL_OK);

  // Exactly the two file-number files, one file set of the day and the
  // reader's spare pointer file.
  const std::vector<std::string> expected_names = {"Archive",
                                                   "Attachment",
                                                   "DATA200503140000.DAT",
                                                   "NOIN.DAT",
                                                   "NOOUT.DAT",
                                                   "PTRIN200503140000.DAT",
                                                   "PTROUT200503140000.DAT",
                                                   "PTRSPARE.DAT"};
  EXPECT_EQ(Names(root), expected_names);
  EXPECT_EQ(Get("NOIN.DAT"), "200503140000");
  EXPECT_EQ(Get("NOOUT.DAT"), "200503140000");
  EXPECT_EQ(Get("PTRIN200503140000.DAT"), "         0 0");
  EXPECT_EQ(Get("PTROUT200503140000.DAT"), "         0 0");
  EXPECT_EQ(Get("PTRSPARE.DAT"), "         0 0");
  EXPECT_EQ(Get("DATA200503140000.DAT"), "");

  // Nothing is waiting yet.
  EXPECT_EQ(TakeExported(1).rc, QUORVEL_NO_MESSAGE);

  ASSERT_EQ(Enqueue("hello", 5, 0, nullptr), QUORVEL_OK);
  const std::string hello = "MN       5" + std::string(54, ' ') + "hello\r\n";
  ASSERT_EQ(hello.size(), 71u);
  EXPECT_EQ(Get("DATA200503140000.DAT"), hello);
  EXPECT_EQ(Get("PTRIN200503140000.DAT"), "        71 0");
  EXPECT_EQ(Get("PTROUT200503140000.DAT"), "         0 0");

  test::Taken taken = TakeExported(1);
  ASSERT_EQ(taken.rc, QUORVEL_OK);
  EXPECT_EQ(taken.body, "hello");
  EXPECT_EQ(taken.attachment, "");
  EXPECT_EQ(Get("PTROUT200503140000.DAT"), "        71 0");
  EXPECT_EQ(Get("NOOUT.DAT"), "200503140000");

  // The second message carries an attachment from another folder.
  test::TempQueueDir work;
  const std::string report = work.File("report.txt");
  ASSERT_TRUE(test::WriteFileBytes(report, "quarterly figures\n"));
  ASSERT_EQ(Enqueue("hi", 2, 0, report.c_str()), QUORVEL_OK);
  const std::string name_field = std::string(44, ' ') + "report.txt";
  const std::string hi = "MA       2" + name_field + "hi\r\n";
  ASSERT_EQ(hi.size(), 68u);
  EXPECT_EQ(Get("DATA200503140000.DAT"), hello + hi);
  EXPECT_EQ(Get("PTRIN200503140000.DAT"), "       139 0");
  EXPECT_EQ(test::ReadFileBytes(dir_.Attachment() + "report.txt"), "quarterly figures\n");

  taken = TakeExported(1);
  ASSERT_EQ(taken.rc, QUORVEL_OK);
  EXPECT_EQ(taken.body, "hi");
  // The field as stored, blanks in front, 54 characters.
  EXPECT_EQ(taken.attachment, name_field);
  EXPECT_EQ(Get("PTROUT200503140000.DAT"), "       139 0");

  EXPECT_EQ(TakeExported(1).rc, QUORVEL_NO_MESSAGE);
  EXPECT_EQ(CloseQueue(QUORVEL_OUTPUT), QUORVEL_OK);
  EXPECT_EQ(CloseQueue(QUORVEL_INPUT), QUORVEL_OK);

  // Closing writes nothing: the files hold the last operation's state, and
  // the one file set is still the reader's, so nothing was archived.
  EXPECT_EQ(Names(root), expected_names);
  EXPECT_EQ(Names(dir_.Archive()), std::vector<std::string>());
  EXPECT_EQ(Get("NOIN.DAT"), "200503140000");
  EXPECT_EQ(Get("NOOUT.DAT"), "200503140000");
  EXPECT_EQ(Get("PTRIN200503140000.DAT"), "       139 0");
  EXPECT_EQ(Get("PTROUT200503140000.DAT"), "       139 0");
  EXPECT_EQ(Get("DATA200503140000.DAT"), hello + hi);
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, WorkedExampleTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "InputFirst" : "OutputFirst";
                         });

}  // namespace
}  // namespace quorvel
