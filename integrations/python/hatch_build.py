"""Makes the wheel a platform wheel that installs the native program as the `stub-vop` script.

The program goes into the wheel's scripts directory as it is, so that installing the wheel puts
the native program itself on the environment's PATH, with no Python launcher in front of it.
tools/make-wheel sets STUB_VOP_WHEEL_PROGRAM (the program, relative to this folder),
STUB_VOP_WHEEL_COMPANION (the companion stub-vop-check, the same way) and
STUB_VOP_WHEEL_PLATFORM (the wheel's platform tag).
"""
import os

from hatchling.builders.hooks.plugin.interface import BuildHookInterface


class CustomBuildHook(BuildHookInterface):
    def initialize(self, version, build_data):
        if self.target_name != "wheel":
            return
        program = os.environ.get("STUB_VOP_WHEEL_PROGRAM")
        platform = os.environ.get("STUB_VOP_WHEEL_PLATFORM")
        if not program or not platform:
            raise RuntimeError("the wheel holds the native program: build it with tools/make-wheel")
        name = "stub-vop.exe" if program.endswith(".exe") else "stub-vop"
        project_id = f"stub_vop-{self.metadata.version}"
        build_data["pure_python"] = False
        build_data["tag"] = f"py3-none-{platform}"
        build_data["force_include"][os.path.join(self.root, program)] = \
            f"{project_id}.data/scripts/{name}"
        # The companion that judges a test's directory, beside it.
        companion = os.environ.get("STUB_VOP_WHEEL_COMPANION")
        if companion:
            build_data["force_include"][os.path.join(self.root, companion)] = \
                f"{project_id}.data/scripts/{companion}"
