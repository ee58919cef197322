"""A program of ours run as a server for a test: it listens on a free port (127.0.0.1:0) and
names the port in its first line of output; stop() ends it within a bound and returns its
exit status (0 for a clean stop on SIGTERM).
"""
import re
import subprocess


class StartedServer:
    """argv starts the server; pattern finds its port (group 1) in its first line."""

    def __init__(self, argv, pattern, step, env=None):
        self.step = step
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=env, text=True)
        line = self.proc.stdout.readline()
        m = re.search(pattern, line)
        if m is None:
            self.proc.kill()
            _, err = self.proc.communicate(timeout=step)
            raise AssertionError("%s did not start: %r %s" % (argv[0], line, err))
        self.port = int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=self.step)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode
