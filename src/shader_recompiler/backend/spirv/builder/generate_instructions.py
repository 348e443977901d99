#!/usr/bin/env python3
"""Writes the instruction methods of SpirvBuilder::Module from the SPIR-V grammar.

Usage: generate_instructions.py GRAMMAR_DIR OUT_DECLARATIONS OUT_DEFINITIONS

Core instructions become methods named as the grammar names them (OpIAdd);
extended instructions become "Op" plus their name (OpSin, OpFMin3AMD). The
instructions the grammar cannot describe well enough (module-level mode
setting, extension imports, variables, labels) are written by hand.
"""
import json
import os
import re
import sys

EXT_SETS = [
    # (grammar file, enumerator of SpirvBuilder::ExtSet)
    ("extinst.glsl.std.450.grammar.json", "Glsl450"),
    ("extinst.spv-amd-gcn-shader.grammar.json", "AmdGcnShader"),
    ("extinst.spv-amd-shader-trinary-minmax.grammar.json", "AmdTrinaryMinMax"),
    ("extinst.spv-amd-shader-explicit-vertex-parameter.grammar.json", "AmdExplicitVertexParameter"),
    ("extinst.nonsemantic.debugprintf.grammar.json", "DebugPrintf"),
]

# Written by hand in spirv_module.h.
HAND_WRITTEN = {
    "OpCapability", "OpExtension", "OpExtInstImport", "OpExtInst", "OpMemoryModel",
    "OpEntryPoint", "OpExecutionMode", "OpExecutionModeId", "OpVariable", "OpLabel",
}

DEBUG_SOURCES = {"OpString", "OpSource", "OpSourceContinued", "OpSourceExtension"}
DEBUG_NAMES = {"OpName", "OpMemberName"}

CPP_KEYWORDS = {"default", "operator", "delete", "new", "class", "union", "int", "float",
                "signed", "unsigned", "return", "this", "auto", "register", "bool"}


def param_name(operand, index, used):
    raw = operand.get("name", "")
    raw = raw.strip("'").split(",")[0].split("+")[0]
    name = re.sub(r"[^0-9a-zA-Z]+", "_", raw).strip("_")
    name = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name).lower()
    if not name or not name[0].isalpha():
        name = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", operand["kind"]).lower()
    if name in CPP_KEYWORDS:
        name += "_"
    base, n = name, 1
    while name in used:
        n += 1
        name = f"{base}_{n}"
    used.add(name)
    return name


def enum_has_parameters(kind_info):
    return any(e.get("parameters") for e in kind_info.get("enumerants", []))


def build_params(operands, kinds):
    """Returns [(c++ type, name, default-able, encode lines)] and whether there is a result."""
    params = []
    has_result = has_type = False
    used = set()
    for index, operand in enumerate(operands):
        kind = operand["kind"]
        quant = operand.get("quantifier", "")
        if kind == "IdResultType":
            has_type = True
            params.append(("Id", "result_type", False, None))
            used.add("result_type")
            continue
        if kind == "IdResult":
            has_result = True
            continue
        name = param_name(operand, index, used)
        category = kinds[kind]["category"]
        if category == "Id":
            base = "Id"
        elif kind == "LiteralString":
            base = "std::string_view"
        elif kind == "LiteralContextDependentNumber":
            base = "LiteralList"
            quant = "list"
        elif category == "Literal":
            base = "u32"
        elif category == "Composite":
            base = "OperandList"
            quant = "list"
        elif category == "ValueEnum":
            base = f"spv::{kind}"
        elif category == "BitEnum":
            base = f"spv::{kind}Mask"
        else:
            return None
        if quant == "*":
            cpp = {"Id": "IdList", "u32": "LiteralList"}.get(base)
            if cpp is None:
                return None
            params.append((cpp, name, True, [f"w.Add({name});"]))
        elif quant == "list":
            params.append((base, name, quant != "list" or index == len(operands) - 1,
                           [f"w.Add({name});"]))
        elif quant == "?":
            extra = enum_has_parameters(kinds[kind]) if category in ("ValueEnum", "BitEnum") else False
            lines = [f"if ({name}) {{", f"    w.Add(*{name});"]
            if extra:
                lines.append(f"    w.Add({name}_operands);")
            lines.append("}")
            params.append((f"std::optional<{base}>", name, True, lines))
            if extra:
                params.append(("OperandList", f"{name}_operands", True, []))
        else:
            params.append((base, name, False, [f"w.Add({name});"]))
            if category in ("ValueEnum", "BitEnum") and enum_has_parameters(kinds[kind]):
                params.append(("OperandList", f"{name}_operands", True,
                               [f"w.Add({name}_operands);"]))
    # Defaults only on a trailing run of optional parameters.
    defaulted = [False] * len(params)
    for i in range(len(params) - 1, -1, -1):
        if not params[i][2]:
            break
        defaulted[i] = True
    return params, defaulted, has_result, has_type


def section_of(inst):
    name, cls = inst["opname"], inst.get("class", "")
    if name in DEBUG_SOURCES:
        return "Section::DebugSources"
    if name in DEBUG_NAMES:
        return "Section::Names"
    if name == "OpModuleProcessed":
        return "Section::ModuleProcessed"
    if cls == "Annotation":
        return "Section::Annotations"
    if cls == "Type-Declaration":
        return "Section::Types"
    if cls == "Constant-Creation":
        return "Section::SpecConstants" if name.startswith("OpSpec") else "Section::Constants"
    return "Section::Code"


def signature(params, defaulted, with_defaults):
    parts = []
    for (cpp, name, _, _), default in zip(params, defaulted):
        text = f"{cpp} {name}"
        if with_defaults and default:
            text += " = {}"
        parts.append(text)
    return ", ".join(parts)


def main():
    grammar_dir, out_decl, out_def = sys.argv[1:4]
    with open(os.path.join(grammar_dir, "spirv.core.grammar.json")) as f:
        core = json.load(f)
    kinds = {k["kind"]: k for k in core["operand_kinds"]}
    decls, defs, names = [], [], set()

    for inst in core["instructions"]:
        opname = inst["opname"]
        if inst.get("class") in ("@exclude", "Mode-Setting") or opname in HAND_WRITTEN:
            continue
        built = build_params(inst.get("operands", []), kinds)
        if built is None:
            continue
        params, defaulted, has_result, has_type = built
        if opname in names:
            continue
        names.add(opname)
        ret = "Id" if has_result else "void"
        decls.append(f"{ret} {opname}({signature(params, defaulted, True)});")
        body = ["Words w;"]
        for cpp, name, _, lines in params:
            if name == "result_type" or not lines:
                continue
            body.extend(lines)
        result_type = "result_type" if has_type else "Id{}"
        call = f"Emit({section_of(inst)}, spv::{opname}, {result_type}, {str(has_result).lower()}, w)"
        body.append(f"return {call};" if has_result else f"{call};")
        defs.append(f"{ret} Module::{opname}({signature(params, defaulted, False)}) {{\n    "
                    + "\n    ".join(body) + "\n}\n")

    for file_name, ext_set in EXT_SETS:
        with open(os.path.join(grammar_dir, file_name)) as f:
            grammar = json.load(f)
        for inst in grammar["instructions"]:
            method = "Op" + inst["opname"]
            if method in names:
                sys.exit(f"extended instruction {method} collides with another method")
            names.add(method)
            operands = [{"kind": "IdResultType"}, {"kind": "IdResult"}] + inst.get("operands", [])
            params, defaulted, _, _ = build_params(operands, kinds)
            decls.append(f"Id {method}({signature(params, defaulted, True)});")
            body = ["Words w;"]
            for cpp, name, _, lines in params:
                if name != "result_type" and lines:
                    body.extend(lines)
            body.append(f"return ExtInst(ExtSet::{ext_set}, {inst['opcode']}, result_type, w);")
            defs.append(f"Id Module::{method}({signature(params, defaulted, False)}) {{\n    "
                        + "\n    ".join(body) + "\n}\n")

    header = "// Generated from the SPIR-V grammar by generate_instructions.py; do not edit.\n"
    with open(out_decl, "w") as f:
        f.write(header + "\n".join(decls) + "\n")
    with open(out_def, "w") as f:
        f.write(header + '#include "shader_recompiler/backend/spirv/builder/spirv_module.h"\n\n'
                "namespace SpirvBuilder {\n\n" + "\n".join(defs) + "\n} // namespace SpirvBuilder\n")


if __name__ == "__main__":
    main()
