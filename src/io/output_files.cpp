#include "io/output_files.h"

#include <fcntl.h>
#include <sys/file.h>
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
  std::string target;      // where it lands (links of a named path followed)
  std::string key;         // target with its folder made canonical
  std::string write_path;
  std::string entry;       // the target's name in its folder
  std::string temp_entry;  // the staged file's name in that folder
  int dir_fd = -1;         // the folder, held from staging to commit
  int fd = -1;             // the staged file, as it was created
  mode_t mode = 0;         // the finished file's permissions
  std::string prefix;      // of names given to the staged file
  bool anonymous = false;  // made with O_TMPFILE: named only at commit
  int slot = -1;
  bool direct = false;  // written in place (a device): nothing to rename or remove
};

std::mutex g_mutex;
std::vector<Staged> g_staged;
std::vector<std::string> g_named;  // guarded by g_mutex

bool is_named(const std::string& path) {
  for (const std::string& n : g_named)
    if (n == path) return true;
  return false;
}

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// A name the run made itself must not already be anything a rename would
// not simply replace: whoever planted a link or a device under it would get
// our bytes written where they chose.
bool check_unnamed(const std::string& path, std::string& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return true;
  error = "refusing to write " + path + ": it exists as " + kind_of(st.st_mode) +
          ", and a file the run names itself is never written through one (name it with -o or --xml to write there)";
  return false;
}

void close_staged(Staged& s) {
  if (s.fd >= 0) ::close(s.fd);
  if (s.dir_fd >= 0) ::close(s.dir_fd);
  s.fd = -1;
  s.dir_fd = -1;
}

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

// Even a path the user named is followed only through a link of the user's
// own, or of the folder's owner (the rule the kernel applies in shared
// folders when it protects links): whoever else can write into the folder
// could have swapped the named file for a link since the user last looked.
bool check_link_owner(const std::string& path, std::string& error) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid == ::geteuid()) return true;
  struct stat folder {};
  if (::stat(folder_of(path).c_str(), &folder) == 0 && folder.st_uid == link.st_uid) return true;
  error = "refusing to write " + path + ": it is a symbolic link of another user (uid " + std::to_string(link.st_uid) +
          "), and is not followed";
  return false;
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
    if (!s.direct && !s.anonymous) {
      ::unlinkat(s.dir_fd, s.temp_entry.c_str(), 0);
      untrack_file(s.slot);
    }
    close_staged(s);
  }
  staged.clear();
}

bool sync_fd(int fd) { return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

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
      if (::fchmod(staged[i].fd, staged[i].mode) != 0) {
        errors[i] = errno;
        continue;
      }
      if (!sync_fd(staged[i].fd)) errors[i] = errno != 0 ? errno : EIO;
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

void name_output(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_named.push_back(path);
}

bool is_device_output(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

namespace {

// check_output_place() with g_mutex held.
bool check_place_locked(const std::string& final_path, std::string& error) {
  const bool named = is_named(final_path);
  if (!named && !check_unnamed(final_path, error)) return false;
  if (named && !check_link_owner(final_path, error)) return false;
  const std::string target = named ? resolve_write_target(final_path) : final_path;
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
  // A named link may lead to a regular file; a device only when the device
  // itself was named.
  struct stat link_stat {};
  if (named && target != final_path && ::stat(target.c_str(), &target_stat) == 0 && !S_ISREG(target_stat.st_mode) &&
      ::lstat(final_path.c_str(), &link_stat) == 0 && S_ISLNK(link_stat.st_mode)) {
    error = "refusing to write " + final_path + ": it is a symbolic link to " + kind_of(target_stat.st_mode) + " (" +
            target + "); name that itself to write onto it";
    return false;
  }
  return true;
}

// The staged file in the held folder, with the permissions the finished
// file gets: those of the file it replaces, or the ordinary ones of a new
// file.
bool create_staged(Staged& s, const struct stat* replaced, std::string& error) {
  const std::string folder = folder_of(s.target);
  s.dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s.dir_fd < 0) {
    error = "cannot create output file " + s.final_path + ": folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  s.entry = name_of(s.target);
  // Hidden, and short enough for any file-name limit.
  std::string stem = s.entry;
  if (stem.size() > 120) stem.resize(120);
  s.prefix = "." + stem + ".";
  // Without a name until the commit gives it one: nobody can swap it for
  // anything, and nothing is left if the run is killed outright. Where the
  // file system has no nameless files, a hidden name made with O_EXCL.
  s.fd = ::openat(s.dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (s.fd >= 0) {
    s.anonymous = true;
    s.temp_entry = unique_temp_name(s.prefix, ".part");
  } else {
    std::string create_error;
    if (!create_temp_file_at(s.dir_fd, folder, s.prefix, ".part", s.temp_entry, s.fd, create_error)) {
      error = "cannot create output file " + s.final_path + ": " + create_error;
      close_staged(s);
      return false;
    }
  }
  mode_t mode = 0;
  if (replaced != nullptr) {
    mode = replaced->st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // Given at commit: until then the file stays ours alone.
  s.mode = mode;
  s.write_path = (folder == "/" ? folder : folder + "/") + s.temp_entry;
  if (!s.anonymous) s.slot = track_file(s.write_path.c_str());
  return true;
}

}  // namespace

bool check_output_place(const std::string& final_path, std::string& error) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return check_place_locked(final_path, error);
}

bool stage_output(const std::string& final_path, std::string& write_path, std::string& error) {
  write_path.clear();
  if (final_path.empty()) {
    error = "empty output path";
    return false;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!is_named(final_path) && !check_unnamed(final_path, error)) return false;
  Staged s;
  s.final_path = final_path;
  // A name the run made is replaced as a name: never followed anywhere.
  s.target = is_named(final_path) ? resolve_write_target(final_path) : final_path;
  s.key = canonical_key(s.target);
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
  if (!check_place_locked(final_path, error)) return false;
  struct stat target_stat {};
  const bool exists = ::stat(s.target.c_str(), &target_stat) == 0;
  if (exists && !S_ISREG(target_stat.st_mode)) {
    // A device or pipe the user named (-o /dev/null) cannot be replaced by a
    // rename; it is written directly and there is nothing to move into place.
    write_path = s.target;
    s.write_path = s.target;
    s.direct = true;
    g_staged.push_back(std::move(s));
    return true;
  }
  if (!create_staged(s, exists ? &target_stat : nullptr, error)) return false;
  write_path = s.write_path;
  g_staged.push_back(std::move(s));
  return true;
}

int output_descriptor(const std::string& write_path, bool fresh) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Staged& s : g_staged) {
      if (s.write_path != write_path) continue;
      if (s.direct) return ::open(s.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      const int fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
      if (fd >= 0 && fresh && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
      }
      return fd;
    }
  }
  // Not a file of this run's (a temporary file, a library caller's path).
  const int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | (fresh ? O_CREAT | O_TRUNC : 0);
  return ::open(write_path.c_str(), flags, 0666);
}

namespace {

// How long a run waits for another run's commit into the same folder. A
// commit is a few renames, so this is only reached when something holds the
// lock for no good reason.
constexpr int kLockWaitMs = 60000;

// Locks every destination folder, each once, in a fixed order (so that two
// runs never wait for each other). The locks go with the descriptors.
bool lock_folders(const std::vector<Staged>& staged, std::string& error) {
  struct Folder {
    dev_t dev;
    ino_t ino;
    int fd;
    std::string name;
  };
  std::vector<Folder> folders;
  for (const Staged& s : staged) {
    struct stat st {};
    if (s.direct || s.dir_fd < 0 || ::fstat(s.dir_fd, &st) != 0) continue;
    bool seen = false;
    for (const Folder& f : folders) seen = seen || (f.dev == st.st_dev && f.ino == st.st_ino);
    if (!seen) folders.push_back({st.st_dev, st.st_ino, s.dir_fd, folder_of(s.target)});
  }
  std::sort(folders.begin(), folders.end(),
            [](const Folder& a, const Folder& b) { return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino; });
  for (const Folder& f : folders) {
    int waited = 0;
    while (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;  // no locks here (a network share): go on
      if (waited >= kLockWaitMs) {
        error = "another run is still moving its files into " + f.name + " (waited " +
                std::to_string(kLockWaitMs / 1000) + " s); nothing was replaced";
        return false;
      }
      ::usleep(20000);
      waited += 20;
    }
  }
  return true;
}

}  // namespace

namespace {

// Gives a nameless staged file a name in its folder.
bool name_anonymous(Staged& s) {
  const std::string own = "/proc/self/fd/" + std::to_string(s.fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    s.temp_entry = unique_temp_name(s.prefix, ".part");
    if (::linkat(AT_FDCWD, own.c_str(), s.dir_fd, s.temp_entry.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        ::linkat(s.fd, "", s.dir_fd, s.temp_entry.c_str(), AT_EMPTY_PATH) == 0) {
      s.anonymous = false;
      s.write_path = folder_of(s.target) + "/" + s.temp_entry;
      s.slot = track_file(s.write_path.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// The staged file under its final name. The rename is by name, so the
// file now under that name is checked to be the one written: in a folder
// where others may rename files, someone could have swapped the staged name
// in between, and that must not pass for a finished output.
bool move_into_place(Staged& s, std::string& error) {
  if (s.anonymous && !name_anonymous(s)) {
    error = "cannot move finished output into place as " + s.final_path + ": " + std::strerror(errno);
    return false;
  }
  if (::renameat(s.dir_fd, s.temp_entry.c_str(), s.dir_fd, s.entry.c_str()) != 0) {
    error = "cannot move finished output into place as " + s.final_path + ": " + std::strerror(errno);
    return false;
  }
  untrack_file(s.slot);
  s.slot = -1;
  struct stat ours {
  }, placed{};
  if (::fstat(s.fd, &ours) != 0 || ::fstatat(s.dir_fd, s.entry.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 ||
      ours.st_dev != placed.st_dev || ours.st_ino != placed.st_ino) {
    error = "output " + s.final_path + " was replaced by something else while it was moved into place (" +
            "another user renaming files in " + folder_of(s.target) + "?); the finished file is lost";
    return false;
  }
  return true;
}

}  // namespace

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
  if (!lock_folders(g_staged, error)) {
    remove_staged(g_staged);
    return false;
  }
  hold_interrupts();
  bool ok = true;
  std::size_t done = 0;
  for (; done < g_staged.size(); ++done) {
    Staged& s = g_staged[done];
    if (s.direct) continue;
    if (!move_into_place(s, error)) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    std::vector<Staged> rest(g_staged.begin() + static_cast<std::ptrdiff_t>(done), g_staged.end());
    g_staged.resize(done);
    remove_staged(rest);
  }
  // The renames themselves made durable, then the folders unlocked.
  std::vector<std::string> synced;
  for (Staged& s : g_staged) {
    if (s.direct || s.dir_fd < 0) continue;
    const std::string folder = folder_of(s.target);
    if (std::find(synced.begin(), synced.end(), folder) != synced.end()) continue;
    synced.push_back(folder);
    ::fsync(s.dir_fd);
  }
  for (Staged& s : g_staged) close_staged(s);
  g_staged.clear();
  release_interrupts();
  return ok;
}

void abort_outputs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  remove_staged(g_staged);
}

}  // namespace arok
