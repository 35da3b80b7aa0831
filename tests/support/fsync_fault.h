#pragma once
// Makes fsync of folders fail while an object of FolderSyncFailure lives, as a disk that cannot
// flush a folder's entries would. Works by replacing libc's fsync in the test executable: list
// fsync_fault.cpp among the test's own sources (not in a library), so the replacement is linked.
namespace testsupport {

class FolderSyncFailure {
 public:
  FolderSyncFailure();
  ~FolderSyncFailure();
  FolderSyncFailure(const FolderSyncFailure&) = delete;
  FolderSyncFailure& operator=(const FolderSyncFailure&) = delete;
  // How many folder fsyncs failed while this object lived.
  int failed() const;
};

}  // namespace testsupport
