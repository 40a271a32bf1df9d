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
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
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
shell = subprocess.Popen(["bash"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, cwd=src, env=env, bufsize=1)
marker = "__readme_check_done__"


def sh(cmd, timeout=60):
    """Runs `cmd` in the session's shell; its output and status."""
    shell.stdin.write(cmd + "\n" + "echo %s $?\n" % marker)
    shell.stdin.flush()
    out, end = [], time.time() + timeout
    while time.time() < end:
        line = shell.stdout.readline()
        if not line:
            break
        if line.startswith(marker):
            return "".join(out), int(line.split()[1])
        out.append(line)
    return "".join(out), None


daemon_started = False
try:
    for n, lines in session:
        if is_output(lines):
            continue
        for c, shown in commands(lines, shown=True):
            c = local(c)
            if c.strip().endswith("tavo_hc_demo_tavo"):
                # the host in the background; its log in the scratch folder
                sh("%s >%s 2>&1 & daemon=$!" % (c.strip(), os.path.join(tmp, "host.log")))
                daemon_started = True
                log = os.path.join(tmp, "host.log")
                end = time.time() + 60
                while time.time() < end and "master_control" not in open(log).read():
                    time.sleep(0.2)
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
finally:
    if daemon_started:
        sh("kill $daemon; wait $daemon 2>/dev/null", timeout=20)
    sh("bash tools/sandbox/stop-services %s" % shlex.quote(os.path.join(tmp, "sb")), timeout=30)
    shell.stdin.close()
    try:
        shell.wait(timeout=20)
    except subprocess.TimeoutExpired:
        shell.kill()
    if failures and os.path.exists(os.path.join(tmp, "host.log")):
        print(open(os.path.join(tmp, "host.log")).read()[-4000:], file=sys.stderr)
    shutil.rmtree(tmp, ignore_errors=True)

print("README: %d blocks read, %d session blocks run, %d problems" %
      (len(blocks), len(session), len(failures)))
sys.exit(1 if failures else 0)
