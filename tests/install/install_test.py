"""The installed program end to end: `cmake --install`, the zelkor_cli wheel of scripts/wheel in a
fresh virtual environment (`zelkor --version`, `zelkor --query` against the agent simulator) and
`zelkor --upgrade` from a package server on loopback.

  python3 install_test.py --build DIR --version-text T --newer-version-lib LIB
                          --newer-version-text T --project-version V --agent-sim PATH
                          [InstalledTree | WheelInstall]

The virtual environment is made by the interpreter that runs this file (CMake picks
/usr/bin/python3 when it is there). WheelInstall exits with status 77, which ctest reports as
skipped, when that interpreter cannot make one with pip (Debian: python3-venv).
Everything runs in a temporary folder, with a temporary HOME and no proxy; pip is held to
--no-index and to the address it is given.
"""

import argparse
import base64
import contextlib
import functools
import hashlib
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

SKIPPED = 77
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPTIONS = None
PROXY_VARIABLES = {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy"}
UPGRADED_LINES = ("Upgrading zelkor_cli from {url}\n"
                  "Upgrade complete.\n"
                  "Restart the CLI to use the newest version.\n")
# Installed from the wheel, the program's libraries live here under the environment.
WHEEL_LIB_FOLDER = os.path.join("lib", "zelkor_cli")


def clean_environment(home, path):
    """This process's environment without what would steer pip, Python or zelkor elsewhere."""
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("PIP_", "PYTHON", "ZELKOR_", "KAVREL_"))
           and name.lower() not in PROXY_VARIABLES
           and name not in ("USER_API_ROOT", "VIRTUAL_ENV", "LD_LIBRARY_PATH", "LD_PRELOAD")}
    env.update({"HOME": home, "PATH": path, "PIP_NO_INDEX": "1", "PIP_CONFIG_FILE": os.devnull,
                "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_INPUT": "1",
                "PYTHONDONTWRITEBYTECODE": "1"})
    return env


def run(argv, env, cwd=None):
    return subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=300)


def check_run(argv, env, cwd=None):
    result = run(argv, env, cwd)
    if result.returncode != 0:
        raise AssertionError("%s failed with status %d:\n%s%s"
                             % (argv, result.returncode, result.stdout, result.stderr))
    return result


def cmake_install(prefix, strip=False):
    argv = ["cmake", "--install", OPTIONS.build, "--prefix", prefix]
    if strip:
        argv.append("--strip")
    check_run(argv, dict(os.environ))


def linked_libraries(program, env):
    """ldd's answer for `program`: library name -> the path it resolves to ("not found" stays)."""
    found = {}
    for line in check_run(["ldd", program], env).stdout.splitlines():
        name, arrow, rest = line.strip().partition(" => ")
        if arrow:
            found[name] = rest.rsplit(" (", 1)[0].strip()
    return found


def relative_files(folder):
    return sorted(os.path.relpath(os.path.join(parent, name), folder)
                  for parent, _, names in os.walk(folder) for name in names)


class InstalledTree(unittest.TestCase):
    """`cmake --install <build> --prefix P`: the program and its libraries, relocatable."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zelkor-install-test-")
        cls.prefix = os.path.join(cls.work, "installed")
        cmake_install(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_holds_the_program_and_its_libraries_only(self):
        files = relative_files(self.prefix)
        self.assertEqual([f for f in files if not f.startswith("lib/")], ["bin/zelkor"])
        libraries = [f[len("lib/"):] for f in files if f.startswith("lib/")]
        for name in ("libkavrel_core.so", "libzelkor_platform.so", "libzelkor_version.so"):
            self.assertIn(name, libraries)
        for name in libraries:
            self.assertTrue(name.startswith("lib") and ".so" in name, name)
            for test_only in ("test", "fake", "sim", "gtest", "gmock", "driver"):
                self.assertNotIn(test_only, name)

    def test_runs_from_anywhere_once_moved_away_from_the_build(self):
        # A copy elsewhere: nothing may lead back to the build tree or to where it was installed.
        moved = os.path.join(self.work, "moved", "zelkor")
        shutil.copytree(self.prefix, moved, symlinks=True)
        env = clean_environment(os.path.join(self.work, "home"), "/usr/bin:/bin")
        program = os.path.join(moved, "bin", "zelkor")

        own = set(os.listdir(os.path.join(moved, "lib")))
        resolved = linked_libraries(program, env)
        self.assertNotIn("not found", resolved.values())
        self.assertIn("libkavrel_core.so", resolved)
        for name, path in resolved.items():
            if name in own:
                self.assertEqual(os.path.normpath(path), os.path.join(moved, "lib", name))
        # Each library finds the others beside itself, whoever loads it.
        for name in own:
            for dependency, path in linked_libraries(os.path.join(moved, "lib", name), env).items():
                self.assertNotEqual(path, "not found", name + " needs " + dependency)
                if dependency in own:
                    self.assertEqual(os.path.normpath(path), os.path.join(moved, "lib", dependency))

        result = run([program, "--version"], env, cwd="/")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "zelkor %s\n" % OPTIONS.version_text, ""))

    def test_upgrade_does_not_apply_without_a_python3_beside_the_program(self):
        # /usr/bin on PATH holds a python3 (with pip): it is another installation's and stays
        # unused; the upgrade fails to start its installer.
        program = os.path.join(self.prefix, "bin", "zelkor")
        work = os.path.join(self.work, "upgrade")
        os.makedirs(os.path.join(work, "home"))
        env = clean_environment(os.path.join(work, "home"), "/usr/bin:/bin")
        with agent_simulator(work, env) as settings, package_server(work) as server:
            result = run([program, "--upgrade", "--wheel-server-url", server],
                         dict(env, **settings), cwd=work)
        shown = result.stdout + result.stderr
        self.assertEqual(result.returncode, 1, shown)
        self.assertTrue(result.stdout.startswith("Upgrading zelkor_cli from %s\n" % server), shown)
        self.assertIn("Upgrade failed.", shown)
        self.assertIn("Cannot start %s: No such file or directory"
                      % os.path.join(self.prefix, "bin", "python3"), shown)


@contextlib.contextmanager
def package_server(folder):
    """Serves `folder` over HTTP on 127.0.0.1 (pip reads its file listing); yields the base URL."""

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Quiet, directory=folder))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


@contextlib.contextmanager
def agent_simulator(work, env):
    """The local agent simulator on loopback; yields the settings zelkor needs to use it."""
    env_file = os.path.join(work, "sim.env")
    simulator = subprocess.Popen(
        [OPTIONS.agent_sim, "--token", "wheel-token", "--user-id", "wheel-user",
         "--env-file", env_file],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # It writes the file once both of its servers listen, KAVREL_USER_ID last.
        deadline = time.monotonic() + 60
        settings = {}
        while "KAVREL_USER_ID" not in settings:
            if simulator.poll() is not None:
                raise AssertionError("the agent simulator ended with status %d"
                                     % simulator.returncode)
            if time.monotonic() > deadline:
                raise AssertionError("the agent simulator did not report its address")
            time.sleep(0.05)
            if os.path.exists(env_file):
                with open(env_file, encoding="utf-8") as f:
                    settings = dict(line[:-1].split("=", 1) for line in f
                                    if "=" in line and line.endswith("\n"))
        yield settings
    finally:
        simulator.terminate()
        simulator.wait(timeout=30)


def wheel_of(tree, out_dir, version=None):
    argv = [sys.executable, os.path.join(ROOT, "scripts", "wheel"), "--from", tree]
    if version:
        argv += ["--version", version]
    path = check_run(argv + [out_dir], dict(os.environ)).stdout.strip()
    assert os.path.dirname(path) == out_dir, path
    return path


class WheelInstall(unittest.TestCase):
    """The wheel in a fresh virtual environment, and the upgrade to a newer one."""

    NEWER_VERSION = "99.0.0"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zelkor-wheel-test-")
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        cls.venv = os.path.join(cls.work, "venv")
        cls.bin = os.path.join(cls.venv, "bin")
        cls.env = clean_environment(cls.home, cls.bin + ":/usr/bin:/bin")
        cls.make_environment()

        # Two wheels: this build at the project's version, and the same build with another
        # release tag (only its version library differs) as a newer version.
        older = os.path.join(cls.work, "older")
        cmake_install(older, strip=True)
        newer = os.path.join(cls.work, "newer")
        shutil.copytree(older, newer, symlinks=True)
        shutil.copyfile(OPTIONS.newer_version_lib, os.path.join(newer, "lib", "libzelkor_version.so"))
        cls.older_wheel = wheel_of(older, os.path.join(cls.work, "wheels-older"))
        cls.server_root = os.path.join(cls.work, "served")
        cls.newer_wheel = wheel_of(newer, os.path.join(cls.server_root, "newer"), cls.NEWER_VERSION)
        # A newer wheel that is no zip file: pip fails on it.
        broken = os.path.join(cls.server_root, "broken")
        os.makedirs(broken)
        shutil.copyfile(__file__, os.path.join(broken, os.path.basename(cls.newer_wheel)))

        check_run([os.path.join(cls.bin, "python3"), "-m", "pip", "install", "--no-index",
                   cls.older_wheel], cls.env)

    @classmethod
    def make_environment(cls):
        made = run([sys.executable, "-m", "venv", cls.venv], cls.env)
        if made.returncode != 0 or run([os.path.join(cls.bin, "python3"), "-m", "pip", "--version"],
                                       cls.env).returncode != 0:
            shutil.rmtree(cls.work, ignore_errors=True)
            print("SKIPPED: %s -m venv cannot make a virtual environment with pip here "
                  "(Debian: install python3-venv and python3-pip)\n%s"
                  % (sys.executable, made.stderr.strip()), file=sys.stderr)
            sys.exit(SKIPPED)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def zelkor(self, argv, env=None, cwd=None):
        return run([os.path.join(self.bin, "zelkor")] + argv, env or self.env, cwd)

    def version_line(self):
        result = self.zelkor(["--version"], cwd="/")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        return result.stdout

    def test_wheel_is_a_platform_wheel_whose_record_holds(self):
        name = os.path.basename(self.older_wheel)
        self.assertTrue(name.startswith("zelkor_cli-%s-py3-none-linux_" % OPTIONS.project_version),
                        name)
        self.assertFalse(name.endswith("-any.whl"))
        with zipfile.ZipFile(self.older_wheel) as wheel:
            dist_info = "zelkor_cli-%s.dist-info/" % OPTIONS.project_version
            record = wheel.read(dist_info + "RECORD").decode("utf-8").splitlines()
            listed = set()
            for line in record:
                path, digest, size = line.rsplit(",", 2)
                listed.add(path)
                if path == dist_info + "RECORD":
                    self.assertEqual((digest, size), ("", ""))
                    continue
                content = wheel.read(path)
                expected = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=")
                self.assertEqual((digest, int(size)), ("sha256=" + expected.decode(), len(content)),
                                 path)
            self.assertEqual(listed, set(wheel.namelist()))
            tag = name[:-len(".whl")].split("-", 2)[2]
            self.assertIn("Tag: %s\n" % tag, wheel.read(dist_info + "WHEEL").decode())
            self.assertIn("Root-Is-Purelib: false\n", wheel.read(dist_info + "WHEEL").decode())

    def test_fresh_environment_runs_the_program_from_its_path(self):
        # pip put the program beside the environment's python3 and its libraries under lib/.
        self.assertEqual(shutil.which("zelkor", path=self.env["PATH"]),
                         os.path.join(self.bin, "zelkor"))
        self.assertTrue(os.path.exists(os.path.join(self.venv, WHEEL_LIB_FOLDER,
                                                    "libkavrel_core.so")))
        self.assertEqual(self.version_line(), "zelkor %s\n" % OPTIONS.version_text)

        work = os.path.join(self.work, "query")
        os.makedirs(work)
        with agent_simulator(work, self.env) as settings:
            result = run(["zelkor", "--query", "What can you do?"], dict(self.env, **settings),
                         cwd=work)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Hello from the local agent simulator. You asked: What can you do?",
                      result.stdout)

    def test_upgrade_runs_the_environments_pip_and_takes_effect_on_the_next_start(self):
        # A python3 found on PATH belongs to another installation and must never run.
        elsewhere = os.path.join(self.work, "elsewhere")
        os.makedirs(elsewhere)
        marker = os.path.join(self.work, "python-on-path-ran")
        with open(os.path.join(elsewhere, "python3"), "w", encoding="utf-8") as fake:
            fake.write("#!/bin/sh\ntouch '%s'\nexit 1\n" % marker)
        os.chmod(os.path.join(elsewhere, "python3"), 0o755)
        env = clean_environment(self.home, elsewhere + ":/usr/bin:/bin")

        self.assertEqual(self.version_line(), "zelkor %s\n" % OPTIONS.version_text)
        work = os.path.join(self.work, "upgrade")
        os.makedirs(work)
        with agent_simulator(work, env) as settings, package_server(self.server_root) as server:
            env.update(settings)
            # A failed installation: pip's own error after the first line; nothing changed.
            broken = self.zelkor(["--upgrade", "--wheel-server-url", server + "/broken"], env, work)
            shown = broken.stdout + broken.stderr
            self.assertEqual(broken.returncode, 1, shown)
            self.assertTrue(broken.stdout.startswith(
                "Upgrading zelkor_cli from %s/broken\n" % server), shown)
            self.assertIn("Upgrade failed.", shown)
            self.assertIn("ERROR: Wheel 'zelkor-cli' located at", shown)
            self.assertIn("is invalid.", shown)
            self.assertNotIn("Collecting", shown)
            self.assertEqual(self.version_line(), "zelkor %s\n" % OPTIONS.version_text)

            # The upgrade: exactly its three lines, none of pip's.
            upgraded = self.zelkor(["--upgrade", "--wheel-server-url", server + "/newer"], env,
                                   work)
            self.assertEqual((upgraded.returncode, upgraded.stdout, upgraded.stderr),
                             (0, UPGRADED_LINES.format(url=server + "/newer"), ""))
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(self.version_line(), "zelkor %s\n" % OPTIONS.newer_version_text)
        site = check_run([os.path.join(self.bin, "python3"), "-m", "pip", "show", "zelkor_cli"],
                         self.env).stdout
        self.assertIn("Version: %s\n" % self.NEWER_VERSION, site)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--version-text", required=True)
    parser.add_argument("--newer-version-lib", required=True)
    parser.add_argument("--newer-version-text", required=True)
    parser.add_argument("--project-version", required=True)
    parser.add_argument("--agent-sim", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
