/* The preload library of the browser container. Loaded into the browser and
 * every process it starts, it turns their TCP connections to the daemon's two
 * well-known local ports into connections to the launcher's surrogate
 * sockets, refuses every other network address, keeps two desktop
 * integration libraries from loading, stops the sound library from starting
 * programs or asking for priority-inheriting locks, and answers the one
 * thread-stack query that containers without /proc get wrong.
 *
 * Plain C against the C library alone: it is loaded into processes it knows
 * nothing about, so it brings no runtime, no sanitizer and no state that
 * changes after the constructor. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef int (*connect_fn)(int, const struct sockaddr *, socklen_t);
typedef int (*socket_fn)(int, int, int);
typedef int (*getstack_fn)(const pthread_attr_t *, void **, size_t *);
typedef void *(*dlopen_fn)(const char *, int);

/* Written by the constructor before any thread of the process exists,
 * read-only afterwards. */
static struct sockaddr_un socks_addr;
static struct sockaddr_un control_addr;
static connect_fn real_connect;
static socket_fn real_socket;
static getstack_fn real_getstack;
static dlopen_fn real_dlopen;

__attribute__((noreturn, format(printf, 1, 2))) static void die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
  abort();
}

static void *next_symbol(const char *name, const char *fmt) {
  dlerror();
  void *sym = dlsym(RTLD_NEXT, name);
  if (sym == NULL) {
    const char *why = dlerror();
    die(fmt, why ? why : "not found");
  }
  return sym;
}

/* A path too long for sun_path is cut, and always ends with a zero byte. */
static void fill_addr(struct sockaddr_un *addr, const char *path) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  strncpy(addr->sun_path, path, sizeof addr->sun_path - 1);
}

__attribute__((constructor)) static void stub_init(void) {
  /* secure_getenv: a set-user-id program started from the browser must not
   * be steered by the browser's environment. */
  const char *socks = secure_getenv("VESK_STUB_SOCKS_SOCKET");
  const char *control = secure_getenv("VESK_STUB_CONTROL_SOCKET");
  if (socks == NULL) die("ERROR: `VESK_STUB_SOCKS_SOCKET` enviornment variable not set.\n");
  if (control == NULL) die("ERROR: `VESK_STUB_CONTROL_SOCKET` enviornment variable not set.\n");

  real_connect = (connect_fn)next_symbol("connect", "ERROR: Failed to find `connect()` symbol: %s\n");
  real_socket = (socket_fn)next_symbol("socket", "ERROR: Failed to find `socket()` symbol: %s\n");
  real_getstack =
      (getstack_fn)next_symbol("pthread_attr_getstack", "ERROR: Failed to find `pthread_attr_getstack()` symbol: %s\n");

  fill_addr(&socks_addr, socks);
  fill_addr(&control_addr, control);

  real_dlopen = (dlopen_fn)next_symbol("dlopen", "ERROR: Failed to find 'dlopen()' symbol: %s\n");
}

EXPORT int socket(int domain, int type, int protocol) {
  switch (domain) {
    case AF_UNIX:
      return real_socket(AF_UNIX, type, protocol);
    case AF_INET:
      /* A TCP socket becomes a local stream socket. Callers driven by
       * getaddrinfo pass IPPROTO_TCP, which a local socket refuses with
       * EPROTONOSUPPORT, so a stream socket is made with the local family's
       * only protocol, whatever the caller named. */
      if ((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM) protocol = 0;
      return real_socket(AF_UNIX, type, protocol);
    default:
      errno = EAFNOSUPPORT;
      return -1;
  }
}

EXPORT int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  if (addr == NULL || len < sizeof(struct sockaddr_in)) {
    errno = EINVAL;
    return -1;
  }
  if (addr->sa_family == AF_UNIX) return real_connect(fd, addr, len);
  if (addr->sa_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  /* Only the port decides: whatever address the browser names, the one
   * place it can reach is the launcher's surrogate for that port. */
  const struct sockaddr_un *to;
  switch (ntohs(((const struct sockaddr_in *)addr)->sin_port)) {
    case 9050:
    case 9150:
      to = &socks_addr;
      break;
    case 9051:
    case 9151:
      to = &control_addr;
      break;
    default:
      errno = EHOSTUNREACH;
      return -1;
  }
  return real_connect(fd, (const struct sockaddr *)to, sizeof *to);
}

EXPORT void *dlopen(const char *name, int flags) {
  /* Only bare names are refused; a name with a directory is the caller's
   * explicit choice and passes. */
  if (name != NULL && (strncmp(name, "libgnomeui", 10) == 0 || strncmp(name, "libgconf", 8) == 0)) return NULL;
  return real_dlopen(name, flags);
}

/* The sound library's mutex is a bare pthread mutex; no lock it makes
 * inherits priority, so the browser's filter can refuse the
 * priority-inheritance futex operations. */
EXPORT void *pa_mutex_new(bool recursive, bool inherit_priority) {
  (void)inherit_priority;
  pthread_mutexattr_t attr;
  int r = pthread_mutexattr_init(&attr);
  if (r != 0) die("ERROR: pthread_mutexattr_init(): %d\n", r);
  if (recursive) {
    r = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (r != 0) die("ERROR: pthread_mutexattr_settype(PTHREAD_MUTEX_RECURSIVE): %d\n", r);
  }
  pthread_mutex_t *m = malloc(sizeof *m);
  if (m == NULL) die("ERROR: Failed to allocate PulseAudio mutex\n");
  r = pthread_mutex_init(m, &attr);
  if (r != 0) die("ERROR: pthread_mutex_init(): %d\n", r);
  pthread_mutexattr_destroy(&attr);
  return m;
}

/* The sound library never starts other programs from the browser. */
EXPORT int pa_start_child_for_read(const char *name, const char *argv1, pid_t *pid) {
  (void)name;
  (void)argv1;
  (void)pid;
  return -1;
}

EXPORT int pthread_attr_getstack(const pthread_attr_t *attr, void **stackaddr, size_t *stacksize) {
  int r = real_getstack(attr, stackaddr, stacksize);
  if (r != 0) {
    fprintf(stderr, "WARN: pthread_attr_getstack(%p, %p, %p) = %d\n", (const void *)attr, (void *)stackaddr,
            (void *)stacksize, r);
    return r;
  }
  if (*stacksize != 0) return 0;
  /* Only the main thread's size can be unknown (it comes from /proc, which
   * the container may lack); any other thread reporting none is a fault. */
  pid_t pid = getpid(), tid = gettid();
  if (pid != tid) die("ERROR: Got a 0 stack size when pid = %d != tid = %d\n", pid, tid);
  size_t size = 0;
  if (pthread_attr_getstacksize(attr, &size) == 0 && size != 0) {
    *stacksize = size;
    return 0;
  }
  struct rlimit rl;
  r = getrlimit(RLIMIT_STACK, &rl);
  if (r != 0) die("ERROR: Failed to query rlimit: %d", r);
  *stacksize = rl.rlim_cur;
  return 0;
}
