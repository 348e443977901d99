#!/usr/bin/env python3
"""Stand-in starter script for the launcher's demo and tests.

It answers the launcher's two queries from what a dump folder holds and, to
play, writes the boot log in the support folder, carries the launcher's
settings that the graphics runtime reads into the runtime's settings file and
becomes the engine: the stand-in game host, found under the native folder's
engine name.
"""

import json
import os
import struct
import sys
import tempfile

GAMES = (
    ("f1", "1. The Salt Crown"),
    ("f2", "2. The Glass Pass"),
    ("f3", "3. The Ash Veil"),
)
ENGINES = ("quarn_pc/out/Farrowind", "quarn_pc/out/quarn-probe")

# The runtime's settings file: its header names the launcher as one of its
# editors, so the launcher's values are written into it before each start.
INI_NAME = "quarn.ini"
INI_HEADER = "# Farrowind settings (launcher and in-game menu: Insert / R3+L2)"
# The output sizes the runtime offers; the launcher offers more.
OUTPUT_SIZES = ("1280x720", "1920x1080", "2560x1440", "3840x2160")
# The launcher's upscaling quality and the runtime's preset of the same name.
PRESETS = {"off": "0", "quality": "1", "balanced": "2", "performance": "3", "ultra": "4"}
# Temporal upscalers the runtime knows by the name the launcher stores.
TEMPORAL_UPSCALERS = ("fsr3", "fsr4", "fsr411", "taa", "dlss")
DISPLAY_MODES = ("windowed", "borderless", "fullscreen")
# Launcher switches the runtime reads under the same name.
SWITCHES = ("vsync", "rcas", "show_fps", "async_shaders")
# Launcher numbers the runtime reads under the same name (its own rules clamp
# them).
NUMBERS = ("rcas_strength", "fps_limit", "frames_queued")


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


def game_settings(path, game_id):
    """The launcher's settings record for the game, or None when unreadable.

    In per-game mode a game without a record of its own plays with the
    global one, as the launcher's settings window shows it.
    """
    try:
        with open(path, encoding="utf-8") as file:
            record = json.load(file)
    except (OSError, ValueError, RecursionError):
        return None
    if not isinstance(record, dict):
        return None
    games = record.get("games")
    if record.get("per_game") is True and isinstance(games, dict):
        own = games.get(game_id)
        if isinstance(own, dict):
            return own
    return record


def runtime_values(settings):
    """The quarn.ini lines, key to value, of the launcher values the runtime
    reads. A value the launcher does not hold, or holds in a form the
    runtime would not read, is left out, so the player's line stays."""
    values = {}

    def text(key):
        value = settings.get(key)
        return value if isinstance(value, str) else None

    upscaler = text("upscaler")
    if upscaler in ("off", "fsr1"):
        # Without a temporal upscaler, the launcher's anti-aliasing picks TAA.
        values["upscaler"] = "taa" if text("aa") == "taa" else "off"
        values["fsr1"] = "1" if upscaler == "fsr1" else "0"
    elif upscaler in TEMPORAL_UPSCALERS:
        values["upscaler"] = upscaler
        values["fsr1"] = "0"
    if text("upscale") in PRESETS:
        values["preset"] = PRESETS[text("upscale")]
    if text("resolution") in OUTPUT_SIZES:
        values["output_res"] = text("resolution")
    if text("display_mode") in DISPLAY_MODES:
        values["display_mode"] = text("display_mode")
    for key in SWITCHES:
        if isinstance(settings.get(key), bool):
            values[key] = "1" if settings[key] else "0"
    for key in NUMBERS:
        if (text(key) or "").isdigit():
            values[key] = text(key)
    return values


def ini_key(line):
    """The key of a settings line as the runtime reads it, or None."""
    line = line.rstrip(" \t\r\n")
    if not line or line.startswith("#") or "=" not in line:
        return None
    return line.split("=", 1)[0]


def merge_ini(old_lines, values):
    """The settings file with `values` in it: each key's first line takes the
    new value in place, its later lines (which the runtime would read over
    it) go, keys not yet in the file follow at the end, and every other line
    stays as the player wrote it. The file starts with the runtime's header."""
    lines = [INI_HEADER]
    written = set()
    for index, line in enumerate(old_lines):
        line = line.rstrip("\r\n")
        if index == 0 and line == INI_HEADER:
            continue
        key = ini_key(line)
        if key in values:
            if key not in written:
                lines.append("%s=%s" % (key, values[key]))
                written.add(key)
            continue
        lines.append(line)
    lines += ["%s=%s" % (key, value) for key, value in values.items() if key not in written]
    return "".join(line + "\n" for line in lines)


def write_runtime_settings(config, values):
    """Writes the launcher's values into the settings file at `config`,
    replacing it in one step; returns None or why it could not."""
    try:
        with open(config, encoding="utf-8", errors="surrogateescape") as file:
            old_lines = file.readlines()
    except FileNotFoundError:
        old_lines = []
    except OSError as error:
        return error.strerror or str(error)
    text = merge_ini(old_lines, values)
    # A linked settings file keeps its link: the file it leads to is replaced.
    target = os.path.realpath(config)
    folder = os.path.dirname(target)
    mask = os.umask(0)
    os.umask(mask)
    try:
        os.makedirs(folder, exist_ok=True)
        handle, temporary = tempfile.mkstemp(prefix=".quarn-", suffix=".ini", dir=folder)
        try:
            with os.fdopen(handle, "w", encoding="utf-8", errors="surrogateescape") as file:
                file.write(text)
            os.chmod(temporary, 0o666 & ~mask)
            os.replace(temporary, target)
        except BaseException:
            os.unlink(temporary)
            raise
    except OSError as error:
        return error.strerror or str(error)
    return None


def runtime_config(support):
    """The settings file the engine reads: the one QUARN_CONFIG names, else
    quarn.ini in the launcher's support folder (not the folder the launcher
    happened to be started in)."""
    named = os.environ.get("QUARN_CONFIG")
    if named:
        return named
    if support:
        return os.path.abspath(os.path.join(support, INI_NAME))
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
    config = runtime_config(support)
    if config:
        os.environ["QUARN_CONFIG"] = config
        settings_path = option(arguments, "--settings")
        settings = game_settings(settings_path, game_id) if settings_path else None
        if settings is None:
            print("Engine: settings: %s cannot be read; %s keeps its values"
                  % (settings_path, config), flush=True)
        else:
            problem = write_runtime_settings(config, runtime_values(settings))
            if problem:
                print("Engine: settings: cannot write %s (%s); the game starts with the values it holds"
                      % (config, problem), flush=True)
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
