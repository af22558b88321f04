#include "io/output_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/interrupt.h"
#include "io/temp_file.h"

namespace arok {

namespace {

struct Staged {
  std::string final_path;  // as the user named it, for messages
  std::string target;      // where it lands (links followed)
  std::string key;         // target with its folder made canonical
  std::string write_path;
  int slot = -1;
  bool direct = false;  // written in place (a device): nothing to rename or remove
};

std::mutex g_mutex;
std::vector<Staged> g_staged;

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The target with its folder resolved to a canonical path, so that two
// spellings of one place compare equal; the target itself unchanged when the
// folder does not exist.
std::string canonical_key(const std::string& target) {
  char buf[PATH_MAX];
  if (::realpath(folder_of(target).c_str(), buf) == nullptr) return target;
  std::string key(buf);
  if (key.empty() || key.back() != '/') key += '/';
  return key + name_of(target);
}

struct Identity {
  std::string key;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

Identity identity_of(const std::string& path) {
  Identity id;
  const std::string target = resolve_write_target(path);
  id.key = canonical_key(target);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

bool same_file(const Identity& a, const Identity& b) {
  if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
  return a.key == b.key;
}

struct ProtectedInput {
  std::string path;
  Identity id;
};
std::vector<ProtectedInput> g_inputs;  // guarded by g_mutex

void remove_staged(std::vector<Staged>& staged) {
  for (Staged& s : staged) {
    if (s.direct) continue;
    ::unlink(s.write_path.c_str());
    untrack_file(s.slot);
  }
  staged.clear();
}

bool sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
  ::close(fd);
  return ok;
}

// Flushes every staged file to disk, several at once: each fsync waits for
// its own writes and for a journal commit, and concurrent calls share both
// the device queue and the commits. The index of the first file (in staging
// order) that failed, with its errno, or -1.
constexpr std::size_t kSyncThreads = 8;

std::ptrdiff_t sync_staged(const std::vector<Staged>& staged, int& failure) {
  std::vector<int> errors(staged.size(), 0);
  auto stripe = [&staged, &errors](std::size_t first) {
    for (std::size_t i = first; i < staged.size(); i += kSyncThreads) {
      if (staged[i].direct) continue;
      errno = 0;
      if (!sync_path(staged[i].write_path, O_RDONLY)) errors[i] = errno != 0 ? errno : EIO;
    }
  };
  std::vector<std::thread> threads;
  const std::size_t stripes = std::min(kSyncThreads, staged.size());
  for (std::size_t k = 1; k < stripes; ++k) {
    try {
      threads.emplace_back(stripe, k);
    } catch (const std::system_error&) {
      stripe(k);  // no thread to be had: this one does it
    }
  }
  if (stripes > 0) stripe(0);
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (errors[i] != 0) {
      failure = errors[i];
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

}  // namespace

std::string resolve_write_target(const std::string& path) {
  std::string p = path;
  // The same bound the kernel puts on a chain of links.
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) break;
    const std::string link(buf, static_cast<std::size_t>(n));
    if (link.front() == '/') {
      p = link;
    } else {
      const std::size_t slash = p.find_last_of('/');
      p = slash == std::string::npos ? link : p.substr(0, slash + 1) + link;
    }
  }
  return p;
}

bool check_distinct_files(const std::vector<RunFile>& files, std::string& error) {
  std::vector<Identity> ids;
  ids.reserve(files.size());
  for (const RunFile& f : files) ids.push_back(f.path.empty() ? Identity{} : identity_of(f.path));
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].path.empty()) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (files[j].path.empty() || !same_file(ids[i], ids[j])) continue;
      error = files[i].role + " " + files[i].path + " is the same file as " + files[j].role + " " + files[j].path;
      return false;
    }
  }
  return true;
}

void protect_input(const std::string& path) {
  if (path.empty()) return;
  ProtectedInput in{path, identity_of(path)};
  std::lock_guard<std::mutex> lock(g_mutex);
  g_inputs.push_back(std::move(in));
}

bool check_output_place(const std::string& final_path, std::string& error) {
  const std::string target = resolve_write_target(final_path);
  const std::string folder = folder_of(target);
  struct stat folder_stat {};
  if (::stat(folder.c_str(), &folder_stat) != 0 || !S_ISDIR(folder_stat.st_mode)) {
    error = "cannot create output file " + final_path + ": folder " + folder + " does not exist";
    return false;
  }
  struct stat target_stat {};
  if (::stat(target.c_str(), &target_stat) == 0 && S_ISDIR(target_stat.st_mode)) {
    error = "cannot write output file " + final_path + ": it is a folder";
    return false;
  }
  return true;
}

bool stage_output(const std::string& final_path, std::string& write_path, std::string& error) {
  write_path.clear();
  if (final_path.empty()) {
    error = "empty output path";
    return false;
  }
  Staged s;
  s.final_path = final_path;
  s.target = resolve_write_target(final_path);
  s.key = canonical_key(s.target);
  std::lock_guard<std::mutex> lock(g_mutex);
  // The last guard for names made during the run (mono tracks of a codec
  // stream, for example): nothing is ever staged over an input.
  if (!g_inputs.empty()) {
    const Identity id = identity_of(final_path);
    for (const ProtectedInput& in : g_inputs) {
      if (same_file(id, in.id)) {
        error = "output " + final_path + " is the same file as input " + in.path;
        return false;
      }
    }
  }
  for (const Staged& other : g_staged) {
    if (other.key == s.key) {
      error = "output " + final_path + " is written twice in one run (also as " + other.final_path + ")";
      return false;
    }
  }
  if (!check_output_place(final_path, error)) return false;
  const std::string folder = folder_of(s.target);
  struct stat target_stat {};
  const bool exists = ::stat(s.target.c_str(), &target_stat) == 0;
  if (exists && !S_ISREG(target_stat.st_mode)) {
    // A device or pipe (-o /dev/null) cannot be replaced by a rename; it is
    // written directly and there is nothing to move into place.
    write_path = s.target;
    s.write_path = s.target;
    s.direct = true;
    g_staged.push_back(std::move(s));
    return true;
  }
  // Hidden, and short enough for any file-name limit.
  std::string stem = name_of(s.target);
  if (stem.size() > 120) stem.resize(120);
  std::string path;
  std::string create_error;
  if (!create_temp_file(folder, "." + stem + ".", ".part", path, create_error)) {
    error = "cannot create output file " + final_path + ": " + create_error;
    return false;
  }
  // The finished file replaces the old one with its permissions, or gets the
  // ordinary ones of a new file.
  mode_t mode = 0;
  if (exists) {
    mode = target_stat.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::chmod(path.c_str(), mode);
  s.write_path = path;
  s.slot = track_file(path.c_str());
  write_path = path;
  g_staged.push_back(std::move(s));
  return true;
}

bool commit_outputs(std::string& error) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // What is on disk before the renames: a crash right after them must not
  // leave a renamed but empty file in place of the old one.
  int failure = 0;
  const std::ptrdiff_t failed = sync_staged(g_staged, failure);
  if (failed >= 0) {
    error = "cannot flush " + g_staged[static_cast<std::size_t>(failed)].final_path + ": " + std::strerror(failure);
    remove_staged(g_staged);
    return false;
  }
  hold_interrupts();
  bool ok = true;
  std::vector<std::string> folders;
  std::size_t done = 0;
  for (; done < g_staged.size(); ++done) {
    Staged& s = g_staged[done];
    if (s.direct) continue;
    if (::rename(s.write_path.c_str(), s.target.c_str()) != 0) {
      error = "cannot move finished output into place as " + s.final_path + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    untrack_file(s.slot);
    s.slot = -1;
    const std::string folder = folder_of(s.target);
    bool seen = false;
    for (const std::string& f : folders) seen = seen || f == folder;
    if (!seen) folders.push_back(folder);
  }
  if (!ok) {
    std::vector<Staged> rest(g_staged.begin() + static_cast<std::ptrdiff_t>(done), g_staged.end());
    remove_staged(rest);
  }
  g_staged.clear();
  release_interrupts();
  for (const std::string& f : folders) sync_path(f, O_RDONLY | O_DIRECTORY);
  return ok;
}

void abort_outputs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  remove_staged(g_staged);
}

}  // namespace arok
