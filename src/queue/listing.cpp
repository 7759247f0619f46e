// The sorted listing of the store's file sets.
#include <algorithm>

#include "platform/platform.h"
#include "queue/file_queue.h"
#include "store/formats.h"

namespace quorvel {

int CFileQueue::ListFiles(std::string strPattern, std::vector<std::string>& fileList) {
  fileList = platform::Current().FindFiles(m_strRootDir + strPattern);
  SortFileList(fileList);
  return static_cast<int>(fileList.size());
}

void CFileQueue::SortFileList(std::vector<std::string>& fileList) {
  // Ascending without regard to case; names that compare equal keep their
  // order. The listing runs every second in the archive worker, so the sort
  // is n log n rather than quadratic.
  std::stable_sort(
      fileList.begin(), fileList.end(),
      [](const std::string& a, const std::string& b) { return store::CompareNoCase(a, b) < 0; });
}

}  // namespace quorvel
