/* A stand-in for an agent program that starts but never works: started as
 * "-daemon pidfile=PATH", as the service script starts the agent, it leaves
 * a daemon behind that has written its process id into PATH, returns 0 once
 * the file is written, and the daemon then only sleeps (it never connects to
 * a server) until a signal ends it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* pidfile = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "pidfile=", 8) == 0) pidfile = argv[i] + 8;
    }
    if (pidfile == NULL) return 2;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(ready[0]);
        setsid();
        char text[32];
        const int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
        unlink(pidfile);
        const int fd = open(pidfile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, text, (size_t)n) != n) _exit(1);
        close(fd);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        if (write(ready[1], "", 1) != 1) _exit(1);
        close(ready[1]);
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    return read(ready[0], &c, 1) == 1 ? 0 : 1;
}
