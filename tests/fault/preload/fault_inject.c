/* Fault injection for the fault tests, loaded with LD_PRELOAD into the
 * tool's process by the test harness alone.
 *
 * VELLAMESH_FAULT="<call>:<text>:<n>:<action>" acts at the n-th call of
 * kind <call> whose path contains <text>:
 *   call    open, mkstemp, write, sync, truncate, chmod, rename, link,
 *           unlink, sleep, or print (a write to standard output whose
 *           bytes contain <text>; the path of other calls is the file they
 *           name or the file behind their descriptor, "<from> -> <to>" for
 *           rename and link, "<n> us" for a sleep of n microseconds, as the
 *           database engine sleeps while it waits for a lock; a <text>
 *           ending in "$" must end the path)
 *   action  kill (SIGKILL before the call), kill-after (SIGKILL once it
 *           returned), stop (SIGSTOP before the call, so the harness can
 *           act and resume it), errno=<number> (the call fails so), or
 *           lose-power (once the call returned, what the run wrote but did
 *           not make durable is dropped, as a power loss would, and the
 *           process ends with SIGKILL)
 * The call "exit" is the end of the process (seen after main returned or
 * exit was called), with the path "exit".
 *
 * Under a lose-power rule every change is recorded from the start until it
 * is made durable: file data until the file is synced (a loss restores the
 * contents it had when last synced), and creations and renames until their
 * folder is synced (a loss takes the new name away again, and puts back a
 * file that a rename replaced). Removals are taken as durable at once.
 *
 * VELLAMESH_FAULT_LOG=<file> appends "<call> <path>" for every call seen,
 * so tests can list the points a run passes through. */
#define _GNU_SOURCE
/* The 32- and 64-bit offset calls are both defined below under their own
 * names, which a 64-bit off_t would map onto one another. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

enum action { ACT_NONE, ACT_KILL, ACT_KILL_AFTER, ACT_STOP, ACT_ERRNO, ACT_LOSE_POWER };

/* The injector's own file calls go to the kernel past the wrappers below,
 * through the *at forms: the newer Linux ports (arm64 among them) have no
 * open, unlink or rename system call, and some have renameat2 alone. */
static int raw_open(const char* path, int flags, mode_t mode) {
  return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

static int raw_unlink(const char* path) { return (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0); }

static int raw_rename(const char* from, const char* to) {
#ifdef SYS_renameat
  return (int)syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
#else
  return (int)syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
#endif
}

static struct {
  int parsed;
  char call[32];
  char text[512];
  long nth;
  long seen;
  enum action action;
  int err;
  int log_fd;
} rule = {.log_fd = -1};

static void parse_rule(void) {
  if (rule.parsed) return;
  rule.parsed = 1;
  const char* log = getenv("VELLAMESH_FAULT_LOG");
  if (log && *log) rule.log_fd = raw_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char* text = getenv("VELLAMESH_FAULT");
  if (!text || !*text) return;
  char copy[640];
  snprintf(copy, sizeof copy, "%s", text);
  char* fields[4] = {0};
  char* save = NULL;
  char* p = copy;
  for (int i = 0; i < 4; ++i, p = NULL) fields[i] = strtok_r(p, ":", &save);
  if (!fields[0] || !fields[1] || !fields[2] || !fields[3]) return;
  snprintf(rule.call, sizeof rule.call, "%s", fields[0]);
  snprintf(rule.text, sizeof rule.text, "%s", fields[1]);
  rule.nth = strtol(fields[2], NULL, 10);
  if (strcmp(fields[3], "kill") == 0) rule.action = ACT_KILL;
  else if (strcmp(fields[3], "kill-after") == 0) rule.action = ACT_KILL_AFTER;
  else if (strcmp(fields[3], "stop") == 0) rule.action = ACT_STOP;
  else if (strcmp(fields[3], "lose-power") == 0) rule.action = ACT_LOSE_POWER;
  else if (strncmp(fields[3], "errno=", 6) == 0) {
    rule.action = ACT_ERRNO;
    rule.err = atoi(fields[3] + 6);
  }
}

static void log_call(const char* call, const char* path) {
  if (rule.log_fd < 0) return;
  char line[1200];
  const int n = snprintf(line, sizeof line, "%s %s\n", call, path ? path : "");
  if (n > 0)
    syscall(SYS_write, rule.log_fd, line,
            (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
}

static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

/* Whether `subject` contains the rule's text; a text ending in "$" must
 * end the subject (for a rename or link, the name it is moved from). */
static int matches(const char* subject) {
  const size_t n = strlen(rule.text);
  if (n == 0 || rule.text[n - 1] != '$') return strstr(subject, rule.text) != NULL;
  const char* end = strstr(subject, " -> ");
  const size_t len = end ? (size_t)(end - subject) : strlen(subject);
  return len >= n - 1 && strncmp(subject + len - (n - 1), rule.text, n - 1) == 0;
}

/* What to do at this call: the action once the rule's n-th match is
 * reached, ACT_NONE otherwise. */
static enum action check(const char* call, const char* subject) {
  parse_rule();
  if (strcmp(call, "print") != 0) log_call(call, subject);
  if (rule.action == ACT_NONE || strcmp(call, rule.call) != 0) return ACT_NONE;
  if (!subject || !matches(subject)) return ACT_NONE;
  if (__atomic_add_fetch(&rule.seen, 1, __ATOMIC_SEQ_CST) != rule.nth) return ACT_NONE;
  if (rule.action == ACT_KILL) raise(SIGKILL);
  if (rule.action == ACT_STOP) raise(SIGSTOP);
  if (rule.action == ACT_ERRNO) errno = rule.err;
  return rule.action;
}

static enum action check_fd(const char* call, int fd) {
  char path[1024];
  fd_path(fd, path, sizeof path);
  return check(call, path);
}

static void lose_power(void);

static void after(enum action a) {
  if (a == ACT_KILL_AFTER) raise(SIGKILL);
  if (a == ACT_LOSE_POWER) {
    lose_power();
    raise(SIGKILL);
  }
}

/* The next definition of `name`, normally libc's. */
#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (!real_##name) real_##name = __extension__(__typeof__(&name)) dlsym(RTLD_NEXT, #name)

/* ---- What a power loss would drop ---- */

#define PATH_LEN 1024
#define MAX_FILES 64
#define MAX_NAMES 256

/* A file written since it was last synced, and the contents it had then. */
struct unsynced_file {
  char path[PATH_LEN];
  char* durable;
  size_t size;
};

/* A new name not yet made durable by a sync of its folder: a creation, or
 * a rename, with the file it replaced. */
struct unsynced_name {
  int is_rename;
  char folder[PATH_LEN];
  char from[PATH_LEN];
  char to[PATH_LEN];
  int replaced; /* `to` named a file before the rename */
  char* old;
  size_t old_size;
  mode_t old_mode;
};

static pthread_mutex_t unsynced_lock = PTHREAD_MUTEX_INITIALIZER;
static struct unsynced_file files[MAX_FILES];
static size_t file_count;
static struct unsynced_name names[MAX_NAMES];
static size_t name_count;

static int tracking(void) {
  parse_rule();
  return rule.action == ACT_LOSE_POWER;
}

/* The whole contents of a regular file, read without the wrappers. */
static int read_whole(const char* path, char** out, size_t* size) {
  const int fd = raw_open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return -1;
  size_t used = 0, room = 4096;
  char* buf = malloc(room);
  for (;;) {
    if (used == room && !(buf = realloc(buf, room *= 2))) break;
    const ssize_t n = (ssize_t)syscall(SYS_read, fd, buf + used, room - used);
    if (n <= 0) break;
    used += (size_t)n;
  }
  syscall(SYS_close, fd);
  *out = buf;
  *size = used;
  return buf ? 0 : -1;
}

static void write_whole(const char* path, const char* data, size_t size, int flags, mode_t mode) {
  const int fd = raw_open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | flags, mode);
  if (fd < 0) return;
  for (size_t done = 0; done < size;) {
    const ssize_t n = (ssize_t)syscall(SYS_write, fd, data + done, size - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  if (flags & O_CREAT) syscall(SYS_fchmod, fd, mode);
  syscall(SYS_close, fd);
}

/* `path` (relative to `dirfd`) as the kernel names it: its folder without
 * links, then its own name. */
static void absolute_at(int dirfd, const char* path, char* out) {
  char joined[PATH_LEN];
  if (path[0] == '/') {
    snprintf(joined, sizeof joined, "%s", path);
  } else {
    char base[PATH_LEN] = "";
    if (dirfd == AT_FDCWD) {
      if (!getcwd(base, sizeof base)) base[0] = '\0';
    } else {
      fd_path(dirfd, base, sizeof base);
    }
    snprintf(joined, sizeof joined, "%s/%s", base, path);
  }
  char* slash = strrchr(joined, '/');
  char folder[PATH_MAX];
  *slash = '\0';
  if (!realpath(joined[0] ? joined : "/", folder)) snprintf(folder, sizeof folder, "%s", joined);
  /* A path too long for the records is not tracked. */
  if (snprintf(out, PATH_LEN, "%s/%s", strcmp(folder, "/") == 0 ? "" : folder, slash + 1) >=
      PATH_LEN)
    out[0] = '\0';
}

static void folder_of(const char* path, char* out) {
  snprintf(out, PATH_LEN, "%s", path);
  char* slash = strrchr(out, '/');
  if (slash) *slash = '\0';
}

static struct unsynced_file* unsynced_file_of(const char* path) {
  for (size_t i = 0; i < file_count; ++i)
    if (strcmp(files[i].path, path) == 0) return &files[i];
  return NULL;
}

static void forget_file(struct unsynced_file* f) {
  free(f->durable);
  *f = files[--file_count];
}

/* Before a change to the data of the regular file `path`: the first since
 * its last sync keeps the contents it has now, the durable ones. */
static void note_data_change(const char* path) {
  pthread_mutex_lock(&unsynced_lock);
  struct stat st;
  if (!unsynced_file_of(path) && file_count < MAX_FILES && lstat(path, &st) == 0 &&
      S_ISREG(st.st_mode)) {
    struct unsynced_file* f = &files[file_count];
    snprintf(f->path, sizeof f->path, "%s", path);
    if (read_whole(path, &f->durable, &f->size) == 0) ++file_count;
  }
  pthread_mutex_unlock(&unsynced_lock);
}

static void note_fd_change(int fd) {
  if (!tracking()) return;
  char path[PATH_LEN];
  fd_path(fd, path, sizeof path);
  if (path[0] == '/') note_data_change(path);
}

static void add_name(int is_rename, const char* from, const char* to) {
  if (name_count == MAX_NAMES) return;
  struct unsynced_name* n = &names[name_count++];
  memset(n, 0, sizeof *n);
  n->is_rename = is_rename;
  folder_of(to, n->folder);
  snprintf(n->from, sizeof n->from, "%s", from);
  snprintf(n->to, sizeof n->to, "%s", to);
}

static void note_creation(const char* path) {
  pthread_mutex_lock(&unsynced_lock);
  add_name(0, "", path);
  pthread_mutex_unlock(&unsynced_lock);
}

static int exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

/* A rename about to be made: the durable contents of the file it would
 * replace, kept in `saved` (a name record not yet counted). */
static void before_rename(const char* to, struct unsynced_name* saved) {
  memset(saved, 0, sizeof *saved);
  struct stat st;
  if (lstat(to, &st) != 0 || !S_ISREG(st.st_mode)) return;
  pthread_mutex_lock(&unsynced_lock);
  struct unsynced_file* f = unsynced_file_of(to);
  if (f) {
    saved->old = malloc(f->size + 1);
    if (saved->old) memcpy(saved->old, f->durable, f->size);
    saved->old_size = f->size;
  } else if (read_whole(to, &saved->old, &saved->old_size) != 0) {
    saved->old = NULL;
  }
  saved->replaced = saved->old != NULL;
  saved->old_mode = st.st_mode & 07777;
  pthread_mutex_unlock(&unsynced_lock);
}

/* A rename made: the file's unsynced data moves with its name, and the
 * replaced file's is gone with it. */
static void note_rename(const char* from, const char* to, struct unsynced_name* saved) {
  pthread_mutex_lock(&unsynced_lock);
  struct unsynced_file* replaced = unsynced_file_of(to);
  if (replaced) forget_file(replaced);
  struct unsynced_file* moved = unsynced_file_of(from);
  if (moved) snprintf(moved->path, sizeof moved->path, "%s", to);
  if (name_count < MAX_NAMES) {
    add_name(1, from, to);
    names[name_count - 1].replaced = saved->replaced;
    names[name_count - 1].old = saved->old;
    names[name_count - 1].old_size = saved->old_size;
    names[name_count - 1].old_mode = saved->old_mode;
  } else {
    free(saved->old);
  }
  pthread_mutex_unlock(&unsynced_lock);
}

static void note_removal(const char* path) {
  pthread_mutex_lock(&unsynced_lock);
  struct unsynced_file* f = unsynced_file_of(path);
  if (f) forget_file(f);
  for (size_t i = 0; i < name_count; ++i)
    if (!names[i].is_rename && strcmp(names[i].to, path) == 0) names[i].to[0] = '\0';
  pthread_mutex_unlock(&unsynced_lock);
}

/* A sync made durable a file's data, or the names in a folder. */
static void note_sync(int fd) {
  if (!tracking()) return;
  char path[PATH_LEN];
  fd_path(fd, path, sizeof path);
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  pthread_mutex_lock(&unsynced_lock);
  if (S_ISDIR(st.st_mode)) {
    size_t kept = 0;
    for (size_t i = 0; i < name_count; ++i) {
      if (strcmp(names[i].folder, path) == 0) free(names[i].old);
      else names[kept++] = names[i];
    }
    name_count = kept;
  } else {
    struct unsynced_file* f = unsynced_file_of(path);
    if (f) forget_file(f);
  }
  pthread_mutex_unlock(&unsynced_lock);
}

/* The loss: every file gets back the contents it had when last synced,
 * then the names not made durable are undone, the latest first. */
static void lose_power(void) {
  pthread_mutex_lock(&unsynced_lock);
  for (size_t i = 0; i < file_count; ++i)
    write_whole(files[i].path, files[i].durable, files[i].size, 0, 0);
  for (size_t i = name_count; i-- > 0;) {
    const struct unsynced_name* n = &names[i];
    if (!n->is_rename) {
      if (n->to[0]) raw_unlink(n->to);
      continue;
    }
    raw_rename(n->to, n->from);
    if (n->replaced) write_whole(n->to, n->old, n->old_size, O_CREAT | O_EXCL, n->old_mode);
  }
  pthread_mutex_unlock(&unsynced_lock);
}

/* The end of the process, as a call a rule can name. */
__attribute__((destructor)) static void at_exit(void) { after(check("exit", "exit")); }

static int open_common(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  const enum action a = check("open", path);
  if (a == ACT_ERRNO) return -1;
  char full[PATH_LEN];
  int creates = 0;
  if (tracking() && !(flags & __O_TMPFILE)) {
    absolute_at(dirfd, path, full);
    creates = (flags & O_CREAT) && !exists(full);
    if ((flags & O_TRUNC) && !creates) note_data_change(full);
  }
  int fd;
  if (strcmp(name, "open") == 0) {
    REAL(open);
    fd = real_open(path, flags, mode);
  } else if (strcmp(name, "open64") == 0) {
    REAL(open64);
    fd = real_open64(path, flags, mode);
  } else if (strcmp(name, "openat") == 0) {
    REAL(openat);
    fd = real_openat(dirfd, path, flags, mode);
  } else {
    REAL(openat64);
    fd = real_openat64(dirfd, path, flags, mode);
  }
  if (fd >= 0 && creates) note_creation(full);
  after(a);
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common("open64", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common("openat64", dirfd, path, flags, mode);
}

static void note_temporary(int fd, const char* tmpl) {
  if (fd < 0 || !tracking()) return;
  char full[PATH_LEN];
  absolute_at(AT_FDCWD, tmpl, full);
  note_creation(full);
}

/* A program built with a 64-bit off_t on a 32-bit target calls
 * mkostemp64 and mkstemp64 (`large`) instead. */
static int mkostemp_common(int large, char* tmpl, int flags) {
  const enum action a = check("mkstemp", tmpl);
  if (a == ACT_ERRNO) return -1;
  int fd;
  if (large) {
    REAL(mkostemp64);
    fd = real_mkostemp64(tmpl, flags);
  } else {
    REAL(mkostemp);
    fd = real_mkostemp(tmpl, flags);
  }
  note_temporary(fd, tmpl);
  after(a);
  return fd;
}

int mkostemp(char* tmpl, int flags) { return mkostemp_common(0, tmpl, flags); }
int mkostemp64(char* tmpl, int flags) { return mkostemp_common(1, tmpl, flags); }

int mkstemp(char* tmpl) {
  const enum action a = check("mkstemp", tmpl);
  if (a == ACT_ERRNO) return -1;
  REAL(mkstemp);
  const int fd = real_mkstemp(tmpl);
  note_temporary(fd, tmpl);
  after(a);
  return fd;
}

int mkstemp64(char* tmpl) { return mkostemp64(tmpl, 0); }

/* A write to standard output is a "print" of its bytes as well. */
static enum action check_write(int fd, const void* buf, size_t count) {
  if (fd == STDOUT_FILENO) {
    char text[1024];
    const size_t n = count < sizeof text - 1 ? count : sizeof text - 1;
    memcpy(text, buf, n);
    text[n] = '\0';
    const enum action a = check("print", text);
    if (a != ACT_NONE) return a;
  }
  return check_fd("write", fd);
}

/* Standard output is written through stdio, whose own writes stay inside
 * libc; its lines are seen here. */
size_t fwrite(const void* buf, size_t size, size_t n, FILE* stream) {
  enum action a = ACT_NONE;
  if (stream == stdout) {
    char text[1024];
    const size_t bytes = size * n < sizeof text - 1 ? size * n : sizeof text - 1;
    memcpy(text, buf, bytes);
    text[bytes] = '\0';
    a = check("print", text);
  }
  if (a == ACT_ERRNO) return 0;
  REAL(fwrite);
  const size_t done = real_fwrite(buf, size, n, stream);
  after(a);
  return done;
}

ssize_t write(int fd, const void* buf, size_t count) {
  const enum action a = check_write(fd, buf, count);
  if (a == ACT_ERRNO) return -1;
  note_fd_change(fd);
  REAL(write);
  const ssize_t n = real_write(fd, buf, count);
  after(a);
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  const enum action a = check_fd("write", fd);
  if (a == ACT_ERRNO) return -1;
  note_fd_change(fd);
  REAL(pwrite);
  const ssize_t n = real_pwrite(fd, buf, count, offset);
  after(a);
  return n;
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  const enum action a = check_fd("write", fd);
  if (a == ACT_ERRNO) return -1;
  note_fd_change(fd);
  REAL(pwrite64);
  const ssize_t n = real_pwrite64(fd, buf, count, offset);
  after(a);
  return n;
}

int fsync(int fd) {
  const enum action a = check_fd("sync", fd);
  if (a == ACT_ERRNO) return -1;
  REAL(fsync);
  const int rc = real_fsync(fd);
  if (rc == 0) note_sync(fd);
  after(a);
  return rc;
}

int fdatasync(int fd) {
  const enum action a = check_fd("sync", fd);
  if (a == ACT_ERRNO) return -1;
  REAL(fdatasync);
  const int rc = real_fdatasync(fd);
  if (rc == 0) note_sync(fd);
  after(a);
  return rc;
}

int ftruncate(int fd, off_t length) {
  const enum action a = check_fd("truncate", fd);
  if (a == ACT_ERRNO) return -1;
  note_fd_change(fd);
  REAL(ftruncate);
  const int rc = real_ftruncate(fd, length);
  after(a);
  return rc;
}

int ftruncate64(int fd, off64_t length) {
  const enum action a = check_fd("truncate", fd);
  if (a == ACT_ERRNO) return -1;
  note_fd_change(fd);
  REAL(ftruncate64);
  const int rc = real_ftruncate64(fd, length);
  after(a);
  return rc;
}

int fchmod(int fd, mode_t mode) {
  const enum action a = check_fd("chmod", fd);
  if (a == ACT_ERRNO) return -1;
  REAL(fchmod);
  const int rc = real_fchmod(fd, mode);
  after(a);
  return rc;
}

/* The path that names both ends of a rename or link: "<from> -> <to>". */
static enum action check_pair(const char* call, const char* from, const char* to) {
  char both[2100];
  snprintf(both, sizeof both, "%s -> %s", from, to);
  return check(call, both);
}

/* Around a rename: what it would replace is kept first, and the move
 * recorded once made. */
struct rename_note {
  int on;
  char from[PATH_LEN], to[PATH_LEN];
  struct unsynced_name saved;
};

static void rename_begin(struct rename_note* r, int fromfd, const char* from, int tofd,
                         const char* to, int replaces) {
  r->on = tracking();
  if (!r->on) return;
  absolute_at(fromfd, from, r->from);
  absolute_at(tofd, to, r->to);
  if (replaces) before_rename(r->to, &r->saved);
  else memset(&r->saved, 0, sizeof r->saved);
}

static void rename_end(struct rename_note* r, int rc) {
  if (!r->on) return;
  if (rc == 0) note_rename(r->from, r->to, &r->saved);
  else free(r->saved.old);
}

int rename(const char* from, const char* to) {
  const enum action a = check_pair("rename", from, to);
  if (a == ACT_ERRNO) return -1;
  struct rename_note note;
  rename_begin(&note, AT_FDCWD, from, AT_FDCWD, to, 1);
  REAL(rename);
  const int rc = real_rename(from, to);
  rename_end(&note, rc);
  after(a);
  return rc;
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  const enum action a = check_pair("rename", from, to);
  if (a == ACT_ERRNO) return -1;
  struct rename_note note;
  rename_begin(&note, fromfd, from, tofd, to, 1);
  REAL(renameat);
  const int rc = real_renameat(fromfd, from, tofd, to);
  rename_end(&note, rc);
  after(a);
  return rc;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  const enum action a = check_pair("rename", from, to);
  if (a == ACT_ERRNO) return -1;
  struct rename_note note;
  rename_begin(&note, fromfd, from, tofd, to, !(flags & RENAME_NOREPLACE));
  REAL(renameat2);
  const int rc = real_renameat2(fromfd, from, tofd, to, flags);
  rename_end(&note, rc);
  after(a);
  return rc;
}

static void note_new_name(int rc, int dirfd, const char* path) {
  if (rc != 0 || !tracking()) return;
  char full[PATH_LEN];
  absolute_at(dirfd, path, full);
  note_creation(full);
}

static void note_gone(int rc, int dirfd, const char* path) {
  if (rc != 0 || !tracking()) return;
  char full[PATH_LEN];
  absolute_at(dirfd, path, full);
  note_removal(full);
}

int link(const char* from, const char* to) {
  const enum action a = check_pair("link", from, to);
  if (a == ACT_ERRNO) return -1;
  REAL(link);
  const int rc = real_link(from, to);
  note_new_name(rc, AT_FDCWD, to);
  after(a);
  return rc;
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  const enum action a = check_pair("link", from, to);
  if (a == ACT_ERRNO) return -1;
  REAL(linkat);
  const int rc = real_linkat(fromfd, from, tofd, to, flags);
  note_new_name(rc, tofd, to);
  after(a);
  return rc;
}

int unlink(const char* path) {
  const enum action a = check("unlink", path);
  if (a == ACT_ERRNO) return -1;
  REAL(unlink);
  const int rc = real_unlink(path);
  note_gone(rc, AT_FDCWD, path);
  after(a);
  return rc;
}

int unlinkat(int dirfd, const char* path, int flags) {
  const enum action a = check("unlink", path);
  if (a == ACT_ERRNO) return -1;
  REAL(unlinkat);
  const int rc = real_unlinkat(dirfd, path, flags);
  note_gone(rc, dirfd, path);
  after(a);
  return rc;
}

/* The engine's busy wait sleeps through usleep (and sleep for whole
 * seconds); what it asked for is its own clock of the wait. */
static enum action check_sleep(unsigned long long microseconds) {
  char subject[64];
  snprintf(subject, sizeof subject, "%llu us", microseconds);
  return check("sleep", subject);
}

int usleep(useconds_t microseconds) {
  const enum action a = check_sleep(microseconds);
  if (a == ACT_ERRNO) return -1;
  REAL(usleep);
  const int rc = real_usleep(microseconds);
  after(a);
  return rc;
}

unsigned sleep(unsigned seconds) {
  const enum action a = check_sleep(seconds * 1000000ull);
  if (a == ACT_ERRNO) return seconds;
  REAL(sleep);
  const unsigned rc = real_sleep(seconds);
  after(a);
  return rc;
}
