/* Fault injection for the fault tests, loaded with LD_PRELOAD into the
 * tool's process by the test harness alone.
 *
 * VELLAMESH_FAULT="<call>:<text>:<n>:<action>" acts at the n-th call of
 * kind <call> whose path contains <text>:
 *   call    open, mkstemp, write, sync, truncate, chmod, rename, link,
 *           unlink, or print (a write to standard output whose bytes
 *           contain <text>; the path of other calls is the file they name
 *           or the file behind their descriptor, "<from> -> <to>" for
 *           rename and link; a <text> ending in "$" must end the path)
 *   action  kill (SIGKILL before the call), kill-after (SIGKILL once it
 *           returned), stop (SIGSTOP before the call, so the harness can
 *           act and resume it), or errno=<number> (the call fails so)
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
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

enum action { ACT_NONE, ACT_KILL, ACT_KILL_AFTER, ACT_STOP, ACT_ERRNO };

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
  if (log && *log) rule.log_fd = (int)syscall(SYS_open, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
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
  else if (strncmp(fields[3], "errno=", 6) == 0) {
    rule.action = ACT_ERRNO;
    rule.err = atoi(fields[3] + 6);
  }
}

static void log_call(const char* call, const char* path) {
  if (rule.log_fd < 0) return;
  char line[1200];
  const int n = snprintf(line, sizeof line, "%s %s\n", call, path ? path : "");
  if (n > 0) syscall(SYS_write, rule.log_fd, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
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

static void after(enum action a) {
  if (a == ACT_KILL_AFTER) raise(SIGKILL);
}

/* The next definition of `name`, normally libc's. */
#define REAL(name)                       \
  static __typeof__(&name) real_##name;  \
  if (!real_##name) real_##name = __extension__(__typeof__(&name))dlsym(RTLD_NEXT, #name)

static int open_common(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  const enum action a = check("open", path);
  if (a == ACT_ERRNO) return -1;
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
  REAL(write);
  const ssize_t n = real_write(fd, buf, count);
  after(a);
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  const enum action a = check_fd("write", fd);
  if (a == ACT_ERRNO) return -1;
  REAL(pwrite);
  const ssize_t n = real_pwrite(fd, buf, count, offset);
  after(a);
  return n;
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  const enum action a = check_fd("write", fd);
  if (a == ACT_ERRNO) return -1;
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
  after(a);
  return rc;
}

int fdatasync(int fd) {
  const enum action a = check_fd("sync", fd);
  if (a == ACT_ERRNO) return -1;
  REAL(fdatasync);
  const int rc = real_fdatasync(fd);
  after(a);
  return rc;
}

int ftruncate(int fd, off_t length) {
  const enum action a = check_fd("truncate", fd);
  if (a == ACT_ERRNO) return -1;
  REAL(ftruncate);
  const int rc = real_ftruncate(fd, length);
  after(a);
  return rc;
}

int ftruncate64(int fd, off64_t length) {
  const enum action a = check_fd("truncate", fd);
  if (a == ACT_ERRNO) return -1;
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

int rename(const char* from, const char* to) {
  const enum action a = check_pair("rename", from, to);
  if (a == ACT_ERRNO) return -1;
  REAL(rename);
  const int rc = real_rename(from, to);
  after(a);
  return rc;
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  const enum action a = check_pair("rename", from, to);
  if (a == ACT_ERRNO) return -1;
  REAL(renameat);
  const int rc = real_renameat(fromfd, from, tofd, to);
  after(a);
  return rc;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  const enum action a = check_pair("rename", from, to);
  if (a == ACT_ERRNO) return -1;
  REAL(renameat2);
  const int rc = real_renameat2(fromfd, from, tofd, to, flags);
  after(a);
  return rc;
}

int link(const char* from, const char* to) {
  const enum action a = check_pair("link", from, to);
  if (a == ACT_ERRNO) return -1;
  REAL(link);
  const int rc = real_link(from, to);
  after(a);
  return rc;
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  const enum action a = check_pair("link", from, to);
  if (a == ACT_ERRNO) return -1;
  REAL(linkat);
  const int rc = real_linkat(fromfd, from, tofd, to, flags);
  after(a);
  return rc;
}

int unlink(const char* path) {
  const enum action a = check("unlink", path);
  if (a == ACT_ERRNO) return -1;
  REAL(unlink);
  const int rc = real_unlink(path);
  after(a);
  return rc;
}

int unlinkat(int dirfd, const char* path, int flags) {
  const enum action a = check("unlink", path);
  if (a == ACT_ERRNO) return -1;
  REAL(unlinkat);
  const int rc = real_unlinkat(dirfd, path, flags);
  after(a);
  return rc;
}
