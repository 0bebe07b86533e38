"""A process's memory from /proc/<pid>/smaps, grouped by what holds it: the heap (the main
arena's [heap] and the other arenas glibc maps), each thread's stack, each file mapped (a
library's code and data, a font, a cache file), shared memory, and the rest of the anonymous
memory. The figures scripts print two of these side by side."""
import collections
import os

KEYS = ("Rss", "Pss", "Private_Clean", "Private_Dirty", "Swap", "Anonymous")


def mappings(pid):
    """[(start, end, perms, path, {key: KiB})] of the process."""
    found = []
    current = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = (start, end, head[1], head[5].strip() if len(head) == 6 else "", {})
                found.append(current)
            elif current is not None and head[0].endswith(":") and head[0][:-1] in KEYS:
                current[4][head[0][:-1]] = int(head[1])
    return found


def stack_pointers(pid):
    """{thread name: stack pointer} of every thread blocked in a system call (the sixth-to-last
    field of /proc/<pid>/task/<tid>/syscall, readable by the process's parent)."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                comm = f.read().strip()
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                fields = f.read().split()
        except OSError:
            continue
        if len(fields) >= 3 and fields[0] not in ("running", "-1"):
            found["%s (%s)" % (comm, tid)] = int(fields[-2], 16)
    return found


def groups(pid):
    """{group: {key: MiB}}."""
    maps = mappings(pid)
    stacks = stack_pointers(pid)
    totals = collections.defaultdict(lambda: collections.Counter())
    for start, end, perms, path, values in maps:
        if path == "[heap]":
            group = "heap: [heap]"
        elif path == "[stack]":
            group = "stack: main"
        elif path.startswith("[") or path.startswith("/memfd:") or path.startswith("/dev/shm") or "(deleted)" in path:
            group = "other: " + path.split(" (deleted)")[0].rsplit("/", 1)[-1]
        elif path:
            group = "file: " + os.path.basename(path)
        else:
            owner = [name for name, sp in stacks.items() if start <= sp < end]
            if owner:
                group = "stack: " + owner[0].split(" (")[0]
            elif end - start <= 64 << 20 and (start & ((64 << 20) - 1)) == 0:
                # glibc's other arenas: 64 MiB reservations aligned on their size
                group = "heap: arenas"
            else:
                group = "anonymous"
        for key, value in values.items():
            totals[group][key] += value / 1024
    return {group: dict(values) for group, values in totals.items()}


def private(values):
    return values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)


def kinds(table):
    """The groups summed by their kind (heap, stack, file, other, anonymous)."""
    out = collections.defaultdict(collections.Counter)
    for group, values in table.items():
        out[group.split(":")[0]].update(values)
    return out


def show_beside(title, before, after, top=14, at_least=0.2):
    """The groups whose PSS differs most between two tables, then the totals by kind."""
    print(title)
    names = set(before) | set(after)
    diff = sorted(((after.get(n, {}).get("Pss", 0) - before.get(n, {}).get("Pss", 0), n) for n in names),
                  key=lambda item: -abs(item[0]))
    for delta, name in diff[:top]:
        if abs(delta) < at_least:
            break
        b, a = before.get(name, {}), after.get(name, {})
        print("    %-40s pss %6.1f -> %6.1f MiB (%+6.1f); private %5.1f -> %5.1f, of it dirty %5.1f -> %5.1f" % (
            name[:40], b.get("Pss", 0), a.get("Pss", 0), delta, private(b), private(a), b.get("Private_Dirty", 0),
            a.get("Private_Dirty", 0)))
    kb, ka = kinds(before), kinds(after)
    print("    by kind: " + "; ".join("%s %.1f -> %.1f" % (k, kb.get(k, {}).get("Pss", 0), ka.get(k, {}).get("Pss", 0))
                                     for k in ("heap", "stack", "file", "other", "anonymous")))
