#!/usr/bin/env python3
"""Stand-in starter script for the launcher's demo and tests.

It answers the launcher's two queries from what a dump folder holds and, to
play, writes the boot log in the support folder and becomes the engine: the
stand-in game host, found under the native folder's engine name.
"""

import os
import struct
import sys

GAMES = (
    ("f1", "1. The Salt Crown"),
    ("f2", "2. The Glass Pass"),
    ("f3", "3. The Ash Veil"),
)
ENGINES = ("quarn_pc/out/Farrowind", "quarn_pc/out/quarn-probe")


def native_engine():
    folder = os.environ.get("FARROWIND_NATIVE")
    if not folder:
        return None
    for name in ENGINES:
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def read_param_sfo(path):
    """The text and number entries of a PSF parameter file; empty when unreadable."""
    try:
        with open(path, "rb") as file:
            data = file.read()
        magic, _, keys_at, values_at, count = struct.unpack_from("<4sIIII", data, 0)
        if magic != b"\0PSF":
            return {}
        entries = {}
        for index in range(count):
            key_at, kind, length, _, value_at = struct.unpack_from("<HHIII", data, 20 + 16 * index)
            key_end = data.index(b"\0", keys_at + key_at)
            key = data[keys_at + key_at:key_end].decode("utf-8")
            value = data[values_at + value_at:values_at + value_at + length]
            if kind == 0x0404:
                entries[key] = struct.unpack("<I", value[:4])[0]
            else:
                entries[key] = value.split(b"\0", 1)[0].decode("utf-8", "replace")
        return entries
    except (OSError, ValueError, struct.error):
        return {}


def option(arguments, name):
    if name in arguments:
        index = arguments.index(name)
        if index + 1 < len(arguments):
            return arguments[index + 1]
    return None


def native_status():
    print("native\t%s" % (native_engine() or ""))
    return 0


def inspect(arguments):
    dump = option(arguments, "--dump") or ""
    update = option(arguments, "--update")
    print("native\t%s" % (native_engine() or ""))
    params = read_param_sfo(os.path.join(dump, "sce_sys", "param.sfo"))
    if "APP_VER" in params:
        print("version\t%s" % params["APP_VER"])
    if "TITLE_ID" in params:
        print("title\t%s" % params["TITLE_ID"])
    if update is None:
        patch = dump.rstrip("/") + "-patch"
        if os.path.isfile(os.path.join(patch, "eboot.bin")):
            print("update\t%s" % patch)
    has_eboot = os.path.isfile(os.path.join(dump, "eboot.bin"))
    for game_id, title in GAMES:
        data = game_id + "data"
        if has_eboot and os.path.isdir(os.path.join(dump, data)):
            print("%s\t%s\tyes" % (game_id, title))
        else:
            missing = [name for name, there in (("eboot.bin", has_eboot),
                                                (data, os.path.isdir(os.path.join(dump, data))))
                       if not there]
            print("%s\t%s\tno\t%s" % (game_id, title, ", ".join(missing)))
    return 0


def play(arguments):
    engine = native_engine()
    game_id = option(arguments, "--exe") or ""
    title = dict(GAMES).get(game_id, game_id)
    if engine is None:
        print("Engine: error: the native engine was not found", flush=True)
        return 1
    support = os.environ.get("FARROWIND_SUPPORT_DIR")
    if support:
        os.makedirs(support, exist_ok=True)
        with open(os.path.join(support, "native-boot.log"), "w", encoding="utf-8") as log:
            log.write("Engine: boot log of %s (%d)\n" % (game_id, os.getpid()))
            log.write("Engine: Starting %s from %s\n" % (title, option(arguments, "--dump")))
    print("Engine: starting %s" % title, flush=True)
    command = [engine, "--program", "demo", "--title", title,
               "--seconds", os.environ.get("TVRC_STANDIN_SECONDS", "5")]
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        command.append("--headless")
    os.execv(engine, command)
    return 1


def main(arguments):
    if "--native-status" in arguments:
        return native_status()
    if "--inspect" in arguments:
        return inspect(arguments)
    if "--dump" in arguments and "--exe" in arguments:
        return play(arguments)
    print("launch.py: nothing to do", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
