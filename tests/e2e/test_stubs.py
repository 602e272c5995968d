"""The host author's typed view of the module: the stub against the module itself, the
ControlPlane protocol, the guide's method table and the code's table of methods against each
other, and mypy --strict checking hosts against the protocol, from the source tree and from an
installed module."""

from __future__ import annotations

import ast
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import cvn_gateway_native

from support.example_processes import module_environment

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB_DIR = ROOT / "src" / "python"
STUB = STUB_DIR / "cvn_gateway_native.pyi"
GUIDE = ROOT / "docs" / "control-plane.md"
METHOD_TABLE = ROOT / "src" / "control_plane.hpp"
EXAMPLE_HOST = ROOT / "examples" / "host.py"
# Stub-only: a type checker's view of what a host must answer.
STUB_ONLY = {"ControlPlane"}


def code_methods() -> list[str]:
    """kControlPlaneMethods, the table every call site takes its method name from."""
    initializer = re.search(r"kControlPlaneMethods = \{(.*?)\};", METHOD_TABLE.read_text(), re.S)
    assert initializer, "src/control_plane.hpp holds no kControlPlaneMethods"
    return re.findall(r'"([a-z_]+)"', re.sub(r"//[^\n]*", "", initializer.group(1)))


def guide_methods() -> list[str]:
    """The method column of the guide's table under "## The methods"."""
    section = GUIDE.read_text().split("\n## The methods\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^\| `([a-z_]+)` \|", section, re.M)


def stub_tree() -> ast.Module:
    return ast.parse(STUB.read_text())


def protocol() -> ast.ClassDef:
    [found] = [n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == "ControlPlane"]
    return found


def mypy(*arguments: str, cache: pathlib.Path, mypy_path: pathlib.Path | None = STUB_DIR) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if mypy_path is not None:
        env["MYPYPATH"] = str(mypy_path)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
                           str(cache), *arguments], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=600, check=False)


def first_host(directory: pathlib.Path) -> pathlib.Path:
    section = GUIDE.read_text().split("\n## A first host\n", 1)[1].split("\n## ", 1)[0]
    [code] = re.findall(r"```python\n(.*?)```", section, re.S)
    path = directory / "first_host.py"
    path.write_text(code)
    return path


class TestMethods:
    def test_guide_stub_and_code_name_the_same_methods_in_one_order(self):
        methods = code_methods()
        assert len(methods) == len(set(methods)) > 30
        assert guide_methods() == methods
        assert [f.name for f in protocol().body if isinstance(f, ast.FunctionDef)] == methods

    def test_each_protocol_method_takes_and_returns_one_str(self):
        for method in (f for f in protocol().body if isinstance(f, ast.FunctionDef)):
            arguments = method.args
            assert [a.arg for a in arguments.args] == ["self", "arg"], method.name
            assert ast.unparse(arguments.args[1].annotation) == "str", method.name
            assert method.returns is not None and ast.unparse(method.returns) == "str", method.name
            doc = ast.get_docstring(method)
            assert doc and "\n" not in doc, f"{method.name} needs a one-line docstring"

    def test_the_guide_describes_each_method_beyond_its_table(self):
        text = GUIDE.read_text()
        index = text.split("\n## The methods\n", 1)[1].split("\n## ", 1)[0]
        rest = text.replace(index, "")
        undescribed = [m for m in code_methods() if f"`{m}`" not in rest]
        assert undescribed == []

    def test_call_sites_take_their_names_from_the_table(self):
        named: set[str] = set()
        faults = []
        for path in sorted((ROOT / "src").rglob("*.[ch]pp")):
            if path == METHOD_TABLE:
                continue
            text = path.read_text()
            named.update(re.findall(r'control_plane_method\("([a-z_]+)"\)', text))
            where = path.relative_to(ROOT)
            faults += [f"{where}: {m}" for m in re.findall(r'k\w*Method\s*=\s*"[a-z_]+"', text)]
            faults += [f"{where}: {m}" for m in re.findall(r'\.call(?:_keeping_late_reply)?\(\s*"[a-z_]+"', text)]
        assert faults == [], "name control-plane methods through control_plane_method"
        # Every entry has a call site: none lingers in the guide after its call is gone.
        assert named == set(code_methods())


class TestStub:
    def test_the_stub_exports_exactly_the_module_names(self):
        tree = stub_tree()
        [declared] = [n.value for n in tree.body if isinstance(n, ast.Assign)
                      and any(isinstance(t, ast.Name) and t.id == "__all__" for t in n.targets)]
        assert ast.literal_eval(declared) == cvn_gateway_native.__all__
        defined = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
        defined |= {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)}
        assert defined == set(cvn_gateway_native.__all__) | STUB_ONLY

    def test_the_stub_matches_the_module_at_run_time(self, tmp_path):
        """mypy's stubtest: every name, parameter and default of the stub against the module."""
        allowlist = tmp_path / "allowlist.txt"
        allowlist.write_text("".join(f"cvn_gateway_native.{name}\n" for name in STUB_ONLY))
        env = module_environment()
        env["MYPYPATH"] = str(STUB_DIR)
        done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "cvn_gateway_native", "--allowlist",
                               str(allowlist), "--mypy-config-file", os.devnull], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=600, check=False)
        assert done.returncode == 0, done.stdout + done.stderr


class TestHostsAgainstTheProtocol:
    def test_mypy_accepts_the_example_host_and_the_guides_first_host(self, tmp_path):
        done = mypy(str(EXAMPLE_HOST), str(first_host(tmp_path)), cache=tmp_path / "cache")
        assert done.returncode == 0, done.stdout + done.stderr

    @pytest.mark.parametrize(("fault", "replacement"), [
        ("    def settle(self, arg: str) -> str:", "    def settle_request(self, arg: str) -> str:"),
        ("    def remember(self, arg: str) -> str:", "    def remember(self, arg: bytes) -> str:"),
    ], ids=["missing method", "wrong argument"])
    def test_mypy_refuses_a_host_that_breaks_the_protocol(self, tmp_path, fault, replacement):
        source = EXAMPLE_HOST.read_text()
        assert source.count(fault) == 1
        broken = tmp_path / "host.py"
        broken.write_text(source.replace(fault, replacement))
        done = mypy(str(broken), cache=tmp_path / "cache")
        assert done.returncode == 1 and '"ControlPlane"' in done.stdout, done.stdout + done.stderr


def build_tree() -> pathlib.Path | None:
    """The CMake build tree the module under test came from, if any."""
    directory = pathlib.Path(cvn_gateway_native.__file__).resolve().parent
    return directory if (directory / "cmake_install.cmake").is_file() else None


@pytest.mark.skipif(build_tree() is None or shutil.which("cmake") is None,
                    reason="the module under test is not from a CMake build tree")
def test_installed_stubs_reach_mypy(tmp_path):
    """Installed as a wheel installs it, a host's mypy finds the module's types."""
    env_dir = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env_dir)], check=True, timeout=120)
    python = env_dir / "bin" / "python"
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          check=True, capture_output=True, text=True).stdout.strip()
    subprocess.run(["cmake", "--install", str(build_tree()), "--prefix", site], check=True, capture_output=True,
                   timeout=300)
    # Beside the module, where IDEs look; mypy looks only in the stub-only package below.
    assert {"cvn_gateway_native.pyi", "py.typed"} <= set(os.listdir(site))
    user = tmp_path / "user.py"
    user.write_text("import cvn_gateway_native\n\ncount: int = cvn_gateway_native.metrics_snapshot_json()\n")
    done = mypy("--python-executable", str(python), str(user), cache=tmp_path / "cache", mypy_path=None)
    # Found, the stub says the function returns str; not found, mypy would not know the module.
    assert 'incompatible types in assignment (expression has type "str", variable has type "int")' in \
        done.stdout.lower(), done.stdout + done.stderr
