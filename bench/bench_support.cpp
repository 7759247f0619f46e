/*
 * Supports benchmarks that start their own executable again as child processes and talk to them
 * through files in a scratch folder. RunPair ties the pieces together: it starts a consumer and a
 * producer on one ScratchQueue, waits for their ready files, creates the shared go file, then
 * collects exit codes and loads both reports. The children read their words through Args, number
 * message bodies with FillBody and hand figures back with Report::Save.
 */
#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/platform.h"

namespace quorvel {
namespace bench {

// Accepts "--n=5" and "--n 5" alike. A name takes the next word as its value unless that word
// starts with "--", so "-5" is a value, and a bare flag stores "1". When a name is repeated, the
// last value wins.
Args::Args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) != 0) continue;
    std::string name = word.substr(2);
    std::string value = "1";
    const std::size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    } else if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      value = argv[++i];
    }
    values_[name] = value;
  }
}

bool Args::Has(const std::string& name) const { return values_.count(name) != 0; }

std::string Args::Text(const std::string& name, const std::string& fallback) const {
  auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

// The fallback covers only an absent name: text that is not a number gives 0, and a bare flag
// gives 1.
long Args::Number(const std::string& name, long fallback) const {
  auto found = values_.find(name);
  return found == values_.end() ? fallback : std::strtol(found->second.c_str(), nullptr, 10);
}

// Empty items are skipped, so "16,,100" gives 16 and 100. A name given with an empty value yields
// an empty list, not the fallback.
std::vector<long> Args::Numbers(const std::string& name, const std::vector<long>& fallback) const {
  auto found = values_.find(name);
  if (found == values_.end()) return fallback;
  std::vector<long> numbers;
  std::stringstream words(found->second);
  std::string word;
  while (std::getline(words, word, ',')) {
    if (!word.empty()) numbers.push_back(std::strtol(word.c_str(), nullptr, 10));
  }
  return numbers;
}

std::string RandomTag(std::size_t length) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Seeded once per process; the clock and process id are mixed in so that programs running in
  // parallel draw different tags even if random_device repeats itself.
  static std::mt19937_64 generator(std::random_device{}() ^
                                   static_cast<std::uint64_t>(host::NowNs()) ^
                                   static_cast<std::uint64_t>(host::ProcessId()));
  // The bounds are inclusive and sizeof counts the closing NUL: 37 - 2 = 35, the index of the last
  // of 36 characters.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kAlphabet) - 2);
  std::string tag;
  for (std::size_t i = 0; i < length; ++i) tag += kAlphabet[pick(generator)];
  return tag;
}

ScratchQueue::ScratchQueue() : tag_(RandomTag(4)) {
  const char separator = platform::PathSeparator();
  root_ = host::MakeTempDirectory("quorvel-bench-");
  // ok_ stays false, and the empty root_ tells the destructor that there is no tree to remove.
  if (root_.empty()) return;
  queue_ = root_ + "queue-" + tag_ + separator;
  ok_ = host::MakeDirectory(queue_) && host::MakeDirectory(queue_ + "Attachment" + separator) &&
        host::MakeDirectory(queue_ + "Archive" + separator);
}

ScratchQueue::~ScratchQueue() {
  if (!root_.empty()) host::RemoveTree(root_);
  // POSIX keeps a lock's shared memory until reboot; Linux shows it as files
  // in /dev/shm, where the lock objects are named after the queue's tag.
  const std::string shm = "/dev/shm/";
  if (platform::PathSeparator() == '/' && host::IsDirectory(shm)) {
    for (const std::string& name : platform::Default().FindFiles(shm + "quorvel-*" + tag_ + "*")) {
      host::RemoveFile(shm + name);
    }
  }
}

bool CreateEmptyFile(const std::string& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  return static_cast<bool>(file);
}

// An empty file has size 0 and counts as existing, which the barrier relies on because its files
// are empty.
bool FileExists(const std::string& path) { return host::FileSize(path) >= 0; }

bool WaitForFile(const std::string& path, int timeout_ms) {
  // Widened before multiplying: 120000 ms is 120,000,000,000 ns, too large for a 32-bit int.
  const std::int64_t deadline = host::NowNs() + static_cast<std::int64_t>(timeout_ms) * 1000000;
  while (!FileExists(path)) {
    if (host::NowNs() > deadline) return false;
    host::SleepMs(1);
  }
  return true;
}

double Report::Get(const std::string& name, double fallback) const {
  auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

// Returns a reference into this report, so it must not outlive it; the static empty vector gives
// an absent name something lasting to refer to.
const std::vector<double>& Report::List(const std::string& name) const {
  static const std::vector<double> kEmpty;
  auto found = lists_.find(name);
  return found == lists_.end() ? kEmpty : found->second;
}

bool Report::Save(const std::string& path) const {
  std::ofstream file(path, std::ios::trunc);
  // 17 significant digits bring a double back exactly. The default of 6 would turn a nanosecond
  // time such as 1234567890123 into 1.23457e+12.
  file.precision(17);
  for (const auto& value : values_) file << "value " << value.first << ' ' << value.second << '\n';
  for (const auto& list : lists_) {
    file << "list " << list.first;
    for (double item : list.second) file << ' ' << item;
    file << '\n';
  }
  return static_cast<bool>(file);
}

// Splits at white space, so names must not contain any. Loading adds to what is there: a value is
// replaced, but a list grows, so load into a fresh Report.
bool Report::Load(const std::string& path) {
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    if (kind == "value") {
      words >> values_[name];
    } else if (kind == "list") {
      std::vector<double>& list = lists_[name];
      double item;
      while (words >> item) list.push_back(item);
    }
  }
  return true;
}

Percentiles Summarise(std::vector<double> sample) {
  Percentiles result;
  result.count = sample.size();
  if (sample.empty()) return result;
  std::sort(sample.begin(), sample.end());
  const auto rank = [&sample](double fraction) {
    // The rank counts from 1, the index from 0. With 5 items, p50 is ceil(2.5) = 3, index 2, and
    // p99 is ceil(4.95) = 5, index 4.
    std::size_t index = static_cast<std::size_t>(std::ceil(fraction * sample.size()));
    index = index == 0 ? 0 : index - 1;
    return sample[std::min(index, sample.size() - 1)];
  };
  result.p50 = rank(0.50);
  result.p99 = rank(0.99);
  result.max = sample.back();
  double sum = 0;
  for (double value : sample) sum += value;
  result.mean = sum / static_cast<double>(sample.size());
  return result;
}

void FillBody(std::int64_t sequence, std::vector<char>* body) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%010lld", static_cast<long long>(sequence));
  const std::size_t size = body->size();
  // A body under ten bytes gets only the leading digits, and SequenceOfBody then returns -1.
  // Numbers must stay below 10,000,000,000, since only the first ten digits are copied.
  const std::size_t head = std::min<std::size_t>(10, size);
  std::memcpy(body->data(), digits, head);
  if (size <= head) return;
  // Byte i past the number is 'a' + (sequence + i) % 26: the letters in
  // turn, so the rest is one copy out of a run of them. Filling byte by byte
  // took the producer of 19,934-byte messages half of its time, the same for
  // every store, which hid the stores' own differences.
  static const std::vector<char> letters = [] {
    std::vector<char> run(26 + 20000);
    for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<char>('a' + i % 26);
    return run;
  }();
  // For sequence 30 the start is 30 % 26 + 10 = 14, the letter 'o', the same as (30 + 10) % 26
  // gives for byte 10.
  const std::size_t start = static_cast<std::size_t>(sequence % 26) + head;
  // The run has 20,026 letters, so bodies up to 20,001 bytes fit at every starting letter; longer
  // ones take the loop below. A negative remainder would make a huge unsigned start.
  if (sequence >= 0 && start + (size - head) <= letters.size()) {
    std::memcpy(body->data() + head, letters.data() + start, size - head);
    return;
  }
  for (std::size_t i = head; i < size; ++i) {
    (*body)[i] = static_cast<char>('a' + (sequence + static_cast<std::int64_t>(i)) % 26);
  }
}

std::int64_t SequenceOfBody(const char* body, int length) {
  if (length < 10) return -1;
  std::int64_t sequence = 0;
  for (int i = 0; i < 10; ++i) {
    if (body[i] < '0' || body[i] > '9') return -1;
    sequence = sequence * 10 + (body[i] - '0');
  }
  return sequence;
}

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

host::Child StartSelf(const std::vector<std::string>& args) {
  return host::Spawn(host::ExecutablePath(), args, /*quiet=*/true);
}

// Maps failures to negative codes: -1 not started, -2 late and killed, -3 for a wait that returned
// -1001. The child's record is released on every path but the first.
int FinishChild(host::Child* child, int timeout_ms) {
  if (child->id == 0) return -1;
  int code = host::Wait(*child, timeout_ms);
  if (code == -1000) {
    std::fprintf(stderr, "a benchmark child took longer than %d ms and was ended\n", timeout_ms);
    host::Kill(*child);
    // Waits again so that the killed process has ended before its record is released; the result
    // is dropped in favour of -2.
    host::Wait(*child, -1);
    code = -2;
  } else if (code == -1001) {
    code = -3;
  }
  host::Release(child);
  return code;
}

int RunSelf(const std::vector<std::string>& args, int timeout_ms) {
  host::Child child = StartSelf(args);
  return FinishChild(&child, timeout_ms);
}

namespace {

// How long a side of a pair may take to open the queue and say it is ready.
constexpr int kPairReadyTimeoutMs = 120000;

// The role names the side's files, so "consume" gives consume.ready and consume.txt, the names
// RunPair waits for and loads.
host::Child StartSide(const ScratchQueue& scratch, const std::string& role,
                      const std::vector<std::string>& common, const PairSide& side) {
  const std::string& root = scratch.root();
  std::vector<std::string> args = {"--role",   role,
                                   "--dir",    scratch.queue(),
                                   "--ready",  root + role + ".ready",
                                   "--report", root + role + ".txt",
                                   "--go",     root + "go"};
  args.insert(args.end(), common.begin(), common.end());
  // Placed after the common words, so a side's own value overrides a common one of the same name
  // in Args.
  args.insert(args.end(), side.extra.begin(), side.extra.end());
  host::Redirect redirect;
  redirect.output = "/dev/null";
  redirect.environment.push_back("QUORVEL_PACING=" + side.pacing);
  return host::Spawn(host::ExecutablePath(), args, redirect);
}

}  // namespace

bool RunPair(const ScratchQueue& scratch, const std::vector<std::string>& common,
             const PairSide& consumer, const PairSide& producer, int timeout_ms, PairRun* run) {
  const std::string& root = scratch.root();
  host::Child consumer_child = StartSide(scratch, "consume", common, consumer);
  const bool consumer_ready = WaitForFile(root + "consume.ready", kPairReadyTimeoutMs);
  host::Child producer_child = StartSide(scratch, "produce", common, producer);
  const bool ready = consumer_ready && WaitForFile(root + "produce.ready", kPairReadyTimeoutMs);
  if (ready) CreateEmptyFile(root + "go");
  // Both children are collected even when one was never ready, so none is left running in the
  // scratch folder. The timeout applies to each in turn, so the two waits can add up.
  run->consumer_code = FinishChild(&consumer_child, timeout_ms);
  run->producer_code = FinishChild(&producer_child, timeout_ms);
  // Reports are loaded only after both exit codes are 0; the codes are set in either case, so the
  // caller can print them after a failure.
  return ready && run->consumer_code == 0 && run->producer_code == 0 &&
         run->consumed.Load(root + "consume.txt") && run->produced.Load(root + "produce.txt");
}

}  // namespace bench
}  // namespace quorvel
