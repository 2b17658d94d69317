"""Checks that the system calls in an strace log are all allowed by a unit's
SystemCallFilter= lines.

    syscall-filter-check.py UNIT GROUPS STRACE_LOG

GROUPS is the output of `systemd-analyze syscall-filter`, which lists each
@group's members, some of them other @groups. Exits 1 when a traced call is
outside the allow-list or inside a ~deny-list, or when nothing was traced.
"""
import re
import sys


def read_groups(path):
    groups, current = {}, None
    for line in open(path):
        if re.match(r"^@[\w-]+\s*$", line):
            current = line.strip()
            groups[current] = []
        elif current and line.strip() and not line.strip().startswith("#"):
            groups[current].append(line.strip())
    return groups


def expand(names, groups, seen=()):
    out = set()
    for name in names:
        if name.startswith("@"):
            if name not in seen:
                out |= expand(groups.get(name, []), groups, seen + (name,))
        else:
            out.add(name)
    return out


def main(unit, groups_file, trace):
    groups = read_groups(groups_file)
    allowed, denied = set(), set()
    for line in open(unit):
        if line.startswith("SystemCallFilter="):
            value = line.split("=", 1)[1].strip()
            if value.startswith("~"):
                denied |= expand(value[1:].split(), groups)
            else:
                allowed |= expand(value.split(), groups)
    used = set()
    for line in open(trace):
        m = re.match(r"^\d+\s+([a-z0-9_]+)\(", line)
        if m:
            used.add(m.group(1))
    # strace's own execve of the program comes before any filter would apply.
    used.discard("execve")
    bad = sorted((used - allowed) | (used & denied))
    print(f"package: {len(used)} distinct system calls traced; outside the filter: "
          f"{' '.join(bad) or 'none'}")
    return 1 if bad or not used or not allowed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
