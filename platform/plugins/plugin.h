#pragma once
// Parts of the programs that need heavy libraries (GTK and WebKitGTK, libcurl, GIO) are modules
// in the bundle's Contents/PlugIns, loaded the first time they are needed: a start that never
// needs them never maps them (loading libcurl alone took longer than everything else before the
// first answer). The programs export their own symbols, so a module shares their copies of the
// code both use. A program (a test) that links such a part in passes its entry directly; a
// program that must run from any folder (the installer) carries the module's bytes inside its
// own executable and loads it from there.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

namespace platform {

// <executable's folder>/../PlugIns
std::filesystem::path plugin_dir();

// The bytes of a module carried inside the executable; empty when the program carries none.
struct CarriedModule {
  const unsigned char* begin = nullptr;
  const unsigned char* end = nullptr;
  bool empty() const { return !begin || !end || end <= begin; }
};

// The entry point `entry` of the module `file` in plugin_dir(), loaded now if it is not yet;
// nullptr with the reason in `error`. Modules stay loaded until the process ends. Thread-safe.
void* load_plugin_entry(const std::string& file, const char* entry, std::string* error);

// The same for a carried module: its bytes are copied into an anonymous, sealed memory file
// (nothing on disk another program could swap), which is loaded like a file; only where no such
// file can be made does a private folder (mode 0700, removed at once) hold the copy.
void* load_carried_plugin_entry(const std::string& file, CarriedModule bytes, const char* entry,
                                std::string* error);

// A part that may be linked in or loaded: `linked` is the entry when the program carries its
// code (a weak reference, null otherwise); else the module is loaded once, from the bytes the
// program carries when it does, else from plugin_dir(). Thread-safe.
template <class Table>
class Plugin {
 public:
  using Entry = const Table* (*)();
  Plugin(const char* file, const char* entry, Entry linked, CarriedModule carried = {})
      : file_(file), entry_(entry), linked_(linked), carried_(carried) {}

  // The part's table, loading it on first use; nullptr with the reason when it cannot be loaded.
  const Table* get(std::string* error = nullptr);
  // The table when already loaded or linked in; never loads.
  const Table* if_loaded();

 private:
  const char* file_;
  const char* entry_;
  Entry linked_;
  CarriedModule carried_;
  std::once_flag once_;
  std::atomic<const Table*> table_{nullptr};
  std::string error_;
};

template <class Table>
const Table* Plugin<Table>::get(std::string* error) {
  std::call_once(once_, [this] {
    if (linked_) {
      table_ = linked_();
      return;
    }
    void* e = carried_.empty() ? load_plugin_entry(file_, entry_, &error_)
                               : load_carried_plugin_entry(file_, carried_, entry_, &error_);
    if (e) table_ = reinterpret_cast<Entry>(e)();
  });
  const Table* t = table_.load();
  if (!t && error) *error = error_;
  return t;
}

template <class Table>
const Table* Plugin<Table>::if_loaded() {
  return linked_ ? get() : table_.load();
}

}  // namespace platform
