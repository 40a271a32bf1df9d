#!/usr/bin/env python3
"""check-readme.py SOURCE_DIR BUILD_DIR — keeps README.md true to the code.

Every indented command block of the README is read:
  * each block must parse as bash (bash -n), prompts ("$ ") and shown output left out;
  * every option given to one of this project's programs must be one its --help lists, and every
    script or tool path it names must exist (in the source tree or the build tree);
  * the session of "First session with the client" is run for real in a scratch sandbox on free
    ports (the README's ports are moved): the host is started in the background, each "$ "
    command must end as shown (status 0, or the "exit N" it prints), and each JSON answer shown
    must come with the same "t".
Blocks that only make sense elsewhere (the two long set-up commands, the appliance, the
benchmarks, the cross build) are checked for their form and names only.
"""
import itertools
import json
import os
import queue
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

src, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
readme = open(os.path.join(src, "README.md"), encoding="utf-8").read().split("\n")
failures = []


def fail(msg):
    failures.append(msg)
    print("README: " + msg, file=sys.stderr)


# ---- blocks: indented lines after a blank line, outside fenced blocks; headings kept for names
blocks = []  # (section, first line number, [lines])
section, fenced, cur = "", False, None
for n, line in enumerate(readme, 1):
    if line.startswith("```"):
        fenced = not fenced
        continue
    if fenced:
        continue
    if line.startswith("#"):
        section = line.lstrip("# ").strip()
    m = re.match(r"^( {4,})(?=\S|\t)", line)
    if m and (cur is not None or (n >= 2 and readme[n - 2].strip() == "")):
        if cur is None:
            indent = len(m.group(1))
            cur = (section, n, [])
            blocks.append(cur)
        cur[2].append(line[indent:] if line[:indent].strip() == "" else line.strip())
        continue
    if line.strip() == "" and cur is not None:
        cur[2].append("")
        continue
    cur = None


def commands(lines, shown=False):
    """The commands of a block: "$ " lines with their continuations, or, in a block without
    prompts, every line that is not shown output. With `shown`: (command, the output shown after
    it) pairs."""
    prompted = any(l.startswith("$ ") for l in lines)
    out, cmd, open_cont = [], None, False
    for l in lines:
        if prompted and not open_cont:
            if l.startswith("$ "):
                cmd = l[2:]
            else:
                if out:
                    out[-1][1].append(l)
                cmd = None
                continue
        elif open_cont:
            cmd += "\n" + l
        else:
            if not l.strip() or l.lstrip().startswith("#"):
                continue
            cmd = l
        open_cont = cmd.rstrip().endswith(("\\", "|")) or not balanced(cmd)
        if not open_cont:
            out.append((cmd, []))
            cmd = None
    return out if shown else [c for c, _ in out]


def balanced(text):
    try:
        shlex.split(text, comments=True)
        return True
    except ValueError:
        return False


BUILTINS = {"export", "cd", "echo", "printf", "enc", "set", "source", ".", "for", "if", "while"}


def is_output(block):
    """A block that shows what a program printed rather than commands to type."""
    first = next((l for l in block if l.strip()), "").strip()
    if first.startswith("$ "):
        return False
    word = first.split()[0] if first.split() else ""
    if "=" in word or word.startswith(("$", "build/", "tools/", "scripts/", "bench/")):
        return False
    return not (word in BUILTINS or shutil.which(word))


# ---- programs and their options
tools = {
    "tavo-client": os.path.join(build, "tools/tavo-client/tavo-client"),
    "tavo-panel": os.path.join(build, "tools/tavo-panel/tavo-panel"),
    "ble-sim": os.path.join(build, "tools/ble-sim/ble-sim"),
    "lumaset-sim": os.path.join(build, "tools/lumaset-sim/lumaset-sim"),
    "tavo-status": os.path.join(build, "tools/tavo-status/tavo-status"),
    "tavo-eventbus-broker": os.path.join(build, "tools/eventbus-broker/tavo-eventbus-broker"),
    "tavo-cloud-dispatch": os.path.join(build, "tools/cloud-dispatch/tavo-cloud-dispatch"),
    "cloud-http-sim": os.path.join(src, "tools/http-sim/cloud-http-sim"),
    "tavo_hc_demo_tavo": os.path.join(build, "src/host/tavo_hc_demo_tavo"),
    "run.sh": os.path.join(src, "scripts/run.sh"),
}
help_cache = {}


def help_text(name):
    if name not in help_cache:
        path = tools[name]
        cmd = ["python3", path] if path.endswith("cloud-http-sim") else (
            ["bash", path] if path.endswith(".sh") else [path])
        env = dict(os.environ)
        env.pop("TAVO_ROOT", None)
        r = subprocess.run(cmd + ["--help"], capture_output=True, text=True, env=env, timeout=20)
        help_cache[name] = r.stdout + r.stderr
    return help_cache[name]


def program_of(word):
    w = word.replace("$c", "tavo-client")
    base = os.path.basename(w)
    if base == "run.sh" and not w.endswith("scripts/run.sh"):
        return None  # bench/run.sh and others of that name
    return base if base in tools else None


def check_names(cmd, where):
    try:
        words = shlex.split(cmd, comments=True)
    except ValueError:
        return
    prog = None
    for w in words:
        if w in ("|", ";", "&&", "||", "&"):
            prog = None
            continue
        p = program_of(w)
        if p:
            prog = p
            continue
        if prog and re.match(r"^--[a-z][a-z-]*$", w) and w not in help_text(prog):
            fail("%s: %s has no option %s (its --help does not list it)" % (where, prog, w))
        for rel in re.findall(r"(?<![\w/$.])((?:scripts|tools|bench|tests)/[\w./-]+)", w):
            if "*" in rel or "<" in rel:
                continue
            if not (os.path.exists(os.path.join(src, rel)) or os.path.exists(os.path.join(build, rel))):
                fail("%s: %s does not exist" % (where, rel))


for sec, n, lines in blocks:
    if is_output(lines):
        continue
    where = "line %d (%s)" % (n, sec)
    cmds = commands(lines)
    if not cmds:
        continue
    r = subprocess.run(["bash", "-n"], input="\n".join(cmds) + "\n", capture_output=True, text=True)
    if r.returncode != 0:
        fail("%s: not bash: %s" % (where, r.stderr.strip()))
    for c in cmds:
        check_names(c, where)


# ---- the first session, run
def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


session = [(n, l) for sec, n, l in blocks if sec == "First session with the client"]
tmp = tempfile.mkdtemp(prefix="readme-check-")
ports = {"28830": free_port(), "26379": free_port(), "25000": free_port(socket.SOCK_DGRAM),
         "25001": free_port(socket.SOCK_DGRAM), "21813": free_port()}


def local(text):
    text = text.replace("/tmp/tavo-sb", os.path.join(tmp, "sb")).replace("b=build/default", "b=" + build)
    for old, new in ports.items():
        text = re.sub(r"\b%s\b" % old, str(new), text)
    return text


env = dict(os.environ)
env.pop("TAVO_ROOT", None)
# A group of its own: what the session leaves in the background (a subscriber) ends with it.
shell = subprocess.Popen(["bash"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, cwd=src, env=env, bufsize=1,
                         start_new_session=True)
marker = "__readme_check_done__"
# The shell's output read on a thread of its own, so that a command that hangs ends at its
# deadline instead of blocking the check until ctest kills it.
shell_lines = queue.Queue()
threading.Thread(target=lambda: [shell_lines.put(l) for l in iter(shell.stdout.readline, "")]
                 + [shell_lines.put(None)], daemon=True).start()
tags = itertools.count()
transcript = []  # (command, its output, its status) of every command run in the session's shell


def sh(cmd, timeout=60, record=True):
    """Runs `cmd` in the session's shell; its output and status (None when it did not end in
    time or the shell is gone)."""
    tag = "%s%d" % (marker, next(tags))  # a late end of an earlier command is told apart
    try:
        shell.stdin.write(cmd + "\n" + "echo %s $?\n" % tag)
        shell.stdin.flush()
    except (BrokenPipeError, ValueError):
        return "(the session's shell has ended)\n", None
    out, end, rc = [], time.time() + timeout, None
    while True:
        try:
            line = shell_lines.get(timeout=max(0.0, end - time.time()))
        except queue.Empty:
            out.append("(no end within %d s)\n" % timeout)
            break
        if line is None:
            break
        if line.startswith(tag + " "):
            rc = int(line.split()[1])
            break
        if not line.startswith(marker):
            out.append(line)
    if record:
        transcript.append((cmd, "".join(out), rc))
    return "".join(out), rc


class HostDidNotStart(Exception):
    pass


def tail(path, n=3000):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-n:]
    except OSError as e:
        return "(%s)" % e


def start_report(why):
    """What the session's commands, the host and the sandbox's services printed."""
    parts = ["the host did not start: " + why, "-- commands run before it:"]
    for cmd, out, rc in transcript:
        parts.append("$ %s   [status %s]\n%s" % (cmd, rc, out.rstrip()))
    parts.append("-- host.log:\n" + tail(os.path.join(tmp, "host.log")))
    var = os.path.join(tmp, "sb", "var")
    for name in sorted(os.listdir(var)) if os.path.isdir(var) else []:
        if name.endswith(".log"):
            parts.append("-- sandbox var/%s:\n%s" % (name, tail(os.path.join(var, name))))
    return "\n".join(parts)


def wait_for_host(log, deadline=90):
    """Waits until the host's log says it is up; HostDidNotStart when the host ends first or
    the deadline passes. The log is made by the backgrounded shell, which may not have opened
    it yet when the shell already answers."""
    end = time.time() + deadline
    while time.time() < end:
        if os.path.exists(log) and "master_control" in tail(log, 10 ** 7):
            return
        _, rc = sh("kill -0 $daemon 2>/dev/null", timeout=10, record=False)
        if rc not in (0, None):
            time.sleep(0.5)  # what it printed last reaches the file
            if "master_control" in tail(log, 10 ** 7):
                return
            out, _ = sh("wait $daemon; echo $?", timeout=10, record=False)
            raise HostDidNotStart("it ended with status %s" % (out.strip() or "?"))
        time.sleep(0.2)
    raise HostDidNotStart("no \"master_control\" in its log within %d s" % deadline)


daemon_started = False
host_log_shown = False
try:
    for n, lines in session:
        if is_output(lines):
            continue
        for c, shown in commands(lines, shown=True):
            c = local(c)
            if c.strip().endswith("tavo_hc_demo_tavo"):
                # the host in the background; its log in the scratch folder
                log = os.path.join(tmp, "host.log")
                sh("%s >%s 2>&1 & daemon=$!" % (c.strip(), log))
                daemon_started = True
                wait_for_host(log)
                continue
            if c.rstrip().endswith("&"):
                # a watcher left running: what it prints is looked for after the next commands
                c = c.rstrip()[:-1] + " >>%s 2>&1 & sleep 1" % os.path.join(tmp, "bg.log")
            elif "mosquitto_sub" in c and " -C " not in c:
                # a watcher in the foreground: what it prints within a few seconds
                c = c.replace("mosquitto_sub", "mosquitto_sub -W 4", 1)
            out, rc = sh(c)
            text = "\n".join(shown)
            m = re.search(r"^exit (\d+)$", text, re.M)
            if m:
                if "exit %s" % m.group(1) not in out:
                    fail("line %d: wanted 'exit %s', got:\n%s" % (n, m.group(1), out))
            elif rc != 0:
                fail("line %d: '%s' ended with %s:\n%s" % (n, c, rc, out))
            wanted = re.findall(r'"t":\s*"(\w+)"', text)
            if wanted:
                seen = lambda: out + (open(os.path.join(tmp, "bg.log")).read()
                                      if os.path.exists(os.path.join(tmp, "bg.log")) else "")
                end = time.time() + 5
                while time.time() < end and not all(re.search(r'"t":\s*"%s"' % t, seen()) for t in wanted):
                    time.sleep(0.2)
                for t in wanted:
                    if not re.search(r'"t":\s*"%s"' % t, seen()):
                        fail("line %d: answer \"t\": \"%s\" not seen:\n%s" % (n, t, seen()))
except HostDidNotStart as e:
    fail(start_report(str(e)))
    host_log_shown = True
finally:
    if daemon_started:
        sh("kill $daemon; wait $daemon 2>/dev/null", timeout=20)
    sh("bash tools/sandbox/stop-services %s" % shlex.quote(os.path.join(tmp, "sb")), timeout=30)
    shell.stdin.close()
    try:
        shell.wait(timeout=20)
    except subprocess.TimeoutExpired:
        shell.kill()
    try:
        os.killpg(shell.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    if failures and not host_log_shown and os.path.exists(os.path.join(tmp, "host.log")):
        print(open(os.path.join(tmp, "host.log")).read()[-4000:], file=sys.stderr)
    shutil.rmtree(tmp, ignore_errors=True)

print("README: %d blocks read, %d session blocks run, %d problems" %
      (len(blocks), len(session), len(failures)))
sys.exit(1 if failures else 0)
