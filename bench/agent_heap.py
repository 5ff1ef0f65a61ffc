"""What glibc's malloc holds for a running agent, read through gdb with malloc_info:
the bytes the agent has in use (obtained from the system minus the free chunks, the
arenas' top chunks counted free) apart from what the allocator keeps for later. Unlike
the resident anonymous memory, the bytes in use do not move with the pages an arena
happens to have touched."""
import os
import re
import subprocess


def malloc_figures(pid):
    """KiB in use, KiB obtained (arenas and mmapped blocks) and the number of arenas;
    None when gdb cannot read them."""
    out = "/run/malloc-info-%d.xml" % pid
    try:
        subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx",
                        "-ex", 'call (void*)fopen("%s", "w")' % out,
                        "-ex", "call (int)malloc_info(0, $1)", "-ex", "call (int)fclose($1)"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60, check=False)
        with open(out) as f:
            text = f.read()
        os.unlink(out)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if "</heap>" not in text:
        return None
    # After the last heap come the whole process's totals.
    tail = text[text.rindex("</heap>"):]
    value = {}
    for kind, size in re.findall(r'<total type="(\w+)" count="\d+" size="(\d+)"/>', tail):
        value[kind] = int(size)
    for kind, size in re.findall(r'<system type="(\w+)" size="(\d+)"/>', tail):
        value["system " + kind] = int(size)
    obtained = value.get("system current", 0) + value.get("mmap", 0)
    free = value.get("fast", 0) + value.get("rest", 0)
    return {"in use": (obtained - free) // 1024, "obtained": obtained // 1024,
            "arenas": len(re.findall(r"<heap nr=", text))}
