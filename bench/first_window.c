/* Time from start to a program's first main window, as the X server sees it.

   usage: first_window [--min-width W] [--min-height H] [--timeout S] [--verbose 1] -- PROGRAM
   [ARG...]

   Selects SubstructureNotify on the root window before the program starts, so no
   map is missed, then starts the program in a process group of its own and blocks
   on the X connection until a top-level window of at least W x H (default 400 x 300,
   so that a splash screen does not count) is mapped. Under a server without a
   window manager (Xvfb) top-level windows are the root's children, whose maps the
   root reports; a reparenting manager would map the frame, which is a root child
   too. Prints the seconds elapsed, then kills the program's process group.
   Status 0 with a window; 2 when the program ended first; 3 on time-out. */

#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int child_pipe[2];

static void on_child(int sig) {
  (void)sig;
  int saved = errno;
  (void)!write(child_pipe[1], "c", 1);
  errno = saved;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* A window gone between its map and our query is no main window. */
static int ignore_errors(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0;
}

static int big_enough(Display *d, Window w, int min_w, int min_h, int *width, int *height) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.class == InputOnly) return 0;
  *width = a.width;
  *height = a.height;
  return a.width >= min_w && a.height >= min_h;
}

int main(int argc, char **argv) {
  int min_w = 400, min_h = 300;
  double timeout = 120;
  int verbose = 0;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) break;
    if (!strcmp(argv[i], "--min-width"))
      min_w = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--min-height"))
      min_h = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--timeout"))
      timeout = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--verbose"))
      verbose = atoi(argv[i + 1]);
    else
      break;
  }
  if (i >= argc || strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
    fprintf(stderr,
            "usage: first_window [--min-width W] [--min-height H] [--timeout S] [--verbose 1] -- "
            "PROGRAM "
            "[ARG...]\n");
    return 64;
  }
  char **program = argv + i + 1;

  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "first_window: cannot open display %s\n", XDisplayName(NULL));
    return 65;
  }
  XSetErrorHandler(ignore_errors);
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False); /* the server has the selection before the program exists */

  if (pipe(child_pipe) != 0) return 66;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_child;
  sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
  sigaction(SIGCHLD, &sa, NULL);

  double start = now();
  pid_t pid = fork();
  if (pid < 0) return 66;
  if (pid == 0) {
    setpgid(0, 0);
    close(ConnectionNumber(d));
    close(child_pipe[0]);
    close(child_pipe[1]);
    execvp(program[0], program);
    fprintf(stderr, "first_window: cannot run %s: %s\n", program[0], strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid); /* both sides, so the group exists whichever runs first */

  int status = 3;
  double deadline = start + timeout;
  struct pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {child_pipe[0], POLLIN, 0}};
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      int w = 0, h = 0;
      if (e.type != MapNotify || e.xmap.event != root) continue;
      int found = !e.xmap.override_redirect && big_enough(d, e.xmap.window, min_w, min_h, &w, &h);
      if (verbose) {
        char *name = NULL;
        XFetchName(d, e.xmap.window, &name);
        fprintf(stderr, "first_window: %.3f s: map 0x%lx %dx%d%s \"%s\"\n", now() - start,
                e.xmap.window, w, h, e.xmap.override_redirect ? " override-redirect" : "",
                name ? name : "");
        if (name) XFree(name);
      }
      if (found) {
        printf("%.6f %dx%d\n", now() - start, w, h);
        status = 0;
        goto done;
      }
    }
    double left = deadline - now();
    if (left <= 0) break;
    int ready = poll(fds, 2, (int)(left * 1000) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      /* The program may have mapped its window just before ending: read first. */
      XSync(d, False);
      if (XPending(d)) continue;
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        fprintf(stderr, "first_window: %s ended (status %d) before a %dx%d window was mapped\n",
                program[0], WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), min_w, min_h);
        return 2;
      }
      char c;
      (void)!read(child_pipe[0], &c, 1);
    }
  }
  fprintf(stderr, "first_window: no %dx%d window within %.0f s\n", min_w, min_h, timeout);
done:
  fflush(stdout);
  kill(-pid, SIGKILL);
  waitpid(pid, NULL, 0);
  XCloseDisplay(d);
  return status;
}
