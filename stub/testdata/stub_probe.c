/* Runs with the preload stub and does what a browser's process does with
 * the functions the stub overrides. Each argument is one command; each
 * prints one line "COMMAND=RESULT", where a result of a failed call is its
 * errno. Connections that succeed send the command text, so the listener
 * can tell which command reached it. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

static void say(const char *cmd, const char *fmt, long v) {
  printf("%s=", cmd);
  printf(fmt, v);
  printf("\n");
  fflush(stdout);
}

/* Sends the command text on a connected socket and closes it. */
static int finish(int fd, const char *cmd) {
  size_t n = strlen(cmd);
  int r = write(fd, cmd, n) == (ssize_t)n ? 0 : errno;
  close(fd);
  return r;
}

/* "HOST:PORT" after the command's prefix. */
static void split(const char *spec, char *host, size_t hostSize, char *port, size_t portSize) {
  const char *colon = strrchr(spec, ':');
  size_t hl = colon ? (size_t)(colon - spec) : strlen(spec);
  if (hl >= hostSize) hl = hostSize - 1;
  memcpy(host, spec, hl);
  host[hl] = 0;
  snprintf(port, portSize, "%s", colon ? colon + 1 : "");
}

static int tcp(const char *cmd, const char *spec) {
  char host[64], port[16];
  split(spec, host, sizeof host, port, sizeof port);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(port))};
  inet_pton(AF_INET, host, &a.sin_addr);
  if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    int e = errno;
    close(fd);
    return e;
  }
  return finish(fd, cmd);
}

/* The way name-resolving code connects: family, type and protocol as
 * getaddrinfo hands them out (the protocol is IPPROTO_TCP). */
static int gai(const char *cmd, const char *spec) {
  char host[64], port[16];
  split(spec, host, sizeof host, port, sizeof port);
  struct addrinfo hints = {.ai_family = AF_INET, .ai_socktype = SOCK_STREAM,
                           .ai_flags = AI_NUMERICHOST | AI_NUMERICSERV};
  struct addrinfo *res = NULL;
  if (getaddrinfo(host, port, &hints, &res) != 0 || res == NULL) return -1;
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(res);
    return e;
  }
  int r = connect(fd, res->ai_addr, res->ai_addrlen);
  int e = errno;
  freeaddrinfo(res);
  if (r != 0) {
    close(fd);
    return e;
  }
  return finish(fd, cmd);
}

static int unixConnect(const char *cmd, const char *path, socklen_t len) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  if (len == 0) len = sizeof a;
  if (connect(fd, (struct sockaddr *)&a, len) != 0) {
    int e = errno;
    close(fd);
    return e;
  }
  return finish(fd, cmd);
}

static int makeSocket(const char *spec) {
  int domain = 0, type = 0, protocol = 0;
  if (sscanf(spec, "%d:%d:%d", &domain, &type, &protocol) != 3) return -1;
  int fd = socket(domain, type, protocol);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

/* A mutex of the sound library's kind, locked once; the result is what a
 * second attempt gives (0 when it is recursive, EBUSY otherwise). */
static int mutex(bool recursive) {
  void *(*mutexNew)(bool, bool) = (void *(*)(bool, bool))dlsym(RTLD_DEFAULT, "pa_mutex_new");
  if (mutexNew == NULL) return -1;
  pthread_mutex_t *m = mutexNew(recursive, true);
  if (pthread_mutex_lock(m) != 0) return -2;
  return pthread_mutex_trylock(m);
}

static int startChild(void) {
  int (*start)(const char *, const char *, pid_t *) =
      (int (*)(const char *, const char *, pid_t *))dlsym(RTLD_DEFAULT, "pa_start_child_for_read");
  if (start == NULL) return -100;
  pid_t pid = 0;
  return start("/bin/true", NULL, &pid);
}

/* pthread_attr_getstack on fresh attributes, which report no stack size. */
static long freshStack(void) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  void *addr = NULL;
  size_t size = 0;
  int r = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return r != 0 ? -r : (long)size;
}

static void *freshStackThread(void *arg) {
  *(long *)arg = freshStack();
  return NULL;
}

static long defaultStackSize(void) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return (long)size;
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *cmd = argv[i];
    if (strncmp(cmd, "tcp:", 4) == 0) {
      say(cmd, "%ld", tcp(cmd, cmd + 4));
    } else if (strncmp(cmd, "gai:", 4) == 0) {
      say(cmd, "%ld", gai(cmd, cmd + 4));
    } else if (strncmp(cmd, "unix:", 5) == 0) {
      say(cmd, "%ld", unixConnect(cmd, cmd + 5, 0));
    } else if (strncmp(cmd, "unix12:", 7) == 0) {
      say(cmd, "%ld", unixConnect(cmd, cmd + 7, 12));
    } else if (strcmp(cmd, "connect-null") == 0) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      say(cmd, "%ld", connect(fd, NULL, 110) == 0 ? 0 : errno);
      close(fd);
    } else if (strncmp(cmd, "socket:", 7) == 0) {
      say(cmd, "%ld", makeSocket(cmd + 7));
    } else if (strncmp(cmd, "dlopen:", 7) == 0) {
      void *h = dlopen(cmd + 7, RTLD_NOW | RTLD_LOCAL);
      printf("%s=%s\n", cmd, h ? "handle" : "null");
      fflush(stdout);
    } else if (strcmp(cmd, "mutex:recursive") == 0) {
      say(cmd, "%ld", mutex(true));
    } else if (strcmp(cmd, "mutex:plain") == 0) {
      say(cmd, "%ld", mutex(false));
    } else if (strcmp(cmd, "start-child") == 0) {
      say(cmd, "%ld", startChild());
    } else if (strcmp(cmd, "stack:main") == 0) {
      say(cmd, "%ld", freshStack());
    } else if (strcmp(cmd, "stack:default") == 0) {
      say(cmd, "%ld", defaultStackSize());
    } else if (strcmp(cmd, "stack:thread") == 0) {
      long size = 0;
      pthread_t t;
      pthread_create(&t, NULL, freshStackThread, &size);
      pthread_join(t, NULL);
      say(cmd, "%ld", size);
    } else {
      fprintf(stderr, "unknown command %s\n", cmd);
      return 2;
    }
  }
  return 0;
}
