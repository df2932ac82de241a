/* crowd COUNT FILE...: makes the machine busier, as a file server or a
 * database host is, with COUNT more processes that hold descriptors open.
 *
 * It opens every FILE read-only, then forks COUNT children, which inherit
 * those descriptors and pause. Once all of them exist it writes "ready" on
 * standard output and waits for its standard input to close; then it kills
 * its children, waits for each, and ends. It leads a process group of its
 * own, so that whoever started it can also end the whole crowd by that
 * group.
 *
 * Nothing of it outlives the program that started it: that program's end
 * closes the pipe on standard input, and a child whose parent dies first is
 * killed by the kernel (PR_SET_PDEATHSIG). */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

/* The children, killed and waited for at the end. */
static pid_t *children;
/* How many of them were forked. */
static long forked;

static void end_children(void) {
  for (long i = 0; i < forked; i++)
    kill(children[i], SIGKILL);
  for (long i = 0; i < forked; i++)
    while (waitpid(children[i], NULL, 0) < 0 && errno == EINTR) {
    }
}

static void child(pid_t parent) {
  /* Dies with its parent; if the parent is already gone, at once. */
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
    _exit(0);
  close(0);
  close(1);
  for (;;)
    pause();
}

int main(int argc, char **argv) {
  char *end;
  long count = argc >= 2 ? strtol(argv[1], &end, 10) : -1;
  if (argc < 3 || *argv[1] == '\0' || *end != '\0' || count < 0 || count > 30000) {
    fputs("usage: crowd COUNT FILE...   (COUNT from 0 to 30000)\n", stderr);
    return 2;
  }
  if (getpgrp() != getpid() && setsid() < 0) {
    perror("crowd: setsid");
    return 2;
  }
  for (int i = 2; i < argc; i++) {
    if (open(argv[i], O_RDONLY | O_NOCTTY) < 0) {
      fprintf(stderr, "crowd: %s: %s\n", argv[i], strerror(errno));
      return 2;
    }
  }
  children = calloc((size_t)count + 1, sizeof *children);
  if (!children) {
    perror("crowd");
    return 2;
  }

  const pid_t self = getpid();
  for (; forked < count; forked++) {
    const pid_t pid = fork();
    if (pid == 0)
      child(self);
    if (pid < 0) {
      perror("crowd: fork");
      end_children();
      return 2;
    }
    children[forked] = pid;
  }
  if (puts("ready") == EOF || fflush(stdout) != 0) {
    end_children();
    return 2;
  }

  char buffer[64];
  for (;;) {
    const ssize_t got = read(0, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR))
      break;
  }
  end_children();
  return 0;
}
