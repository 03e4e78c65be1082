/* bench_peakrun REPORT-FD PROGRAM [ARGS...]: runs PROGRAM as its child and
   writes "<peak resident kB> <user us> <system us>\n" of that child to the
   file descriptor REPORT-FD; exits with the child's status (128 + signal when
   a signal ended it, 127 when it could not be started).

   The benchmarks start their programs through this small process because a
   child started straight from a benchmark (posix_spawn shares the parent's
   memory until the exec) takes the benchmark's own peak as the start of its
   ru_maxrss: a benchmark that once held a large packet would report that
   size for every program it runs after. A child forked from here starts
   from this program's few pages. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    puts("usage: bench_peakrun REPORT-FD PROGRAM [ARGS...]\n"
         "Runs PROGRAM and writes its peak resident kB, user and system microseconds to REPORT-FD.");
    return 0;
  }
  if (argc < 3) {
    fputs("usage: bench_peakrun REPORT-FD PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const int report = atoi(argv[1]);
  if (report < 3 || fcntl(report, F_SETFD, FD_CLOEXEC) != 0) {
    fprintf(stderr, "bench_peakrun: %s is no open descriptor\n", argv[1]);
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    perror("bench_peakrun: fork");
    return 127;
  }
  if (pid == 0) {
    execv(argv[2], argv + 2);
    fprintf(stderr, "bench_peakrun: cannot start %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("bench_peakrun: wait4");
      return 127;
    }
  }
  dprintf(report, "%ld %lld %lld\n", ru.ru_maxrss,
          (long long)ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec,
          (long long)ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec);
  close(report);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
