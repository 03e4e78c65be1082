#!/usr/bin/python3
"""Writes FTS-5000 nodelists and nodediffs for the nodelist compiler's tests
and benchmarks.

  gen_nodelist.py list OUT --day D [--year Y] [--nodes N] [--zones Z] [--seed S]
        a nodelist of about N node lines over Z zones (regions, hosts, hubs,
        Pvt, Hold and Down lines among them), CRC-16 in its first line, CR LF
        line ends and a final Ctrl-Z
  gen_nodelist.py next OLD OUT --day D [--changes N] [--seed S]
        next week's list: N lines changed, removed or added, new first line
  gen_nodelist.py diff OLD NEW OUT
        the nodediff that turns OLD into NEW (first line: OLD's first line)
  gen_nodelist.py zip FILE ARCHIVE
        FILE stored in a zip archive under its own name (keeps its date)
  gen_nodelist.py crc FILE --day D [--year Y]
        FILE (a list edited by hand) gets a new first line: day D and the
        CRC of its other lines

The CRC is CRC-16/CCITT (polynomial 0x1021, start 0) over every line after
the first, each with its CR LF, as FTS-5000 defines it.
"""
import argparse
import datetime
import difflib
import os
import random
import sys
import zipfile

FIRST = ["John", "Mary", "Peter", "Anna", "Klaus", "Maria", "Ole", "Ingrid", "Paul", "Eva", "Jan", "Lise"]
LAST = ["Smith", "Jones", "Miller", "Berg", "Hansen", "Olsen", "Meyer", "Schulz", "Nowak", "Dupont", "Rossi"]
TOWNS = ["Oslo", "Bergen", "Hamburg", "Berlin", "Paris", "Lyon", "Austin", "Boston", "Sydney", "Perth"]
FLAGSETS = ["CM,XA", "XA,V34", "CM,IBN,XX", "MO", "XW,V32B,V42B", "CM,TCP,IBN", "XR,HST", "LO,XP",
            "V110L,XB", "CM,ISDN,XC", "UUCP,XA", "H16,V32,XX"]


def crc16(data: bytes) -> int:
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def first_line(day: int, year: int, crc: int) -> str:
    d = datetime.date(year, 1, 1) + datetime.timedelta(days=day - 1)
    return ";A FidoNet Nodelist for %s, %s %d, %d -- Day number %03d : %05d" % (
        d.strftime("%A"), d.strftime("%B"), d.day, d.year, day, crc)


def write_list(path, body, day, year):
    """body: the lines after the first. Writes the list with its CRC."""
    data = "".join(l + "\r\n" for l in body).encode("latin-1")
    head = first_line(day, year, crc16(data)) + "\r\n"
    with open(path, "wb") as f:
        f.write(head.encode("latin-1") + data + b"\x1a")


def read_list(path):
    with open(path, "rb") as f:
        data = f.read()
    if data.endswith(b"\x1a"):
        data = data[:-1]
    lines = data.decode("latin-1").split("\r\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def node_line(rnd, kw, num, zone):
    first, last = rnd.choice(FIRST), rnd.choice(LAST)
    town = rnd.choice(TOWNS)
    system = "%s_%s_BBS" % (last, town) if rnd.random() < 0.7 else "The_%s_Point" % town
    phone = "-Unpublished-" if rnd.random() < 0.15 else "%d-%d-%d-%04d" % (
        zone + 40, rnd.randint(10, 99), rnd.randint(100, 999), rnd.randint(0, 9999))
    return "%s,%d,%s,%s,%s_%s,%s,%d,%s" % (kw, num, system, town, first, last, phone,
                                          rnd.choice([300, 2400, 9600, 33600]), rnd.choice(FLAGSETS))


def make_body(nodes, zones, rnd):
    body = [";S", ";S Generated for the KZ nodelist compiler tests", ";S"]
    per_zone = max(1, nodes // zones)
    for z in range(1, zones + 1):
        count = 0
        body.append("Zone,%d,Zone_%d_Coordinator,Somewhere,Zc_Person,%d-1-1-1,9600,CM,XA" % (z, z, z + 40))
        net = z * 100
        while count < per_zone:
            region = net
            body.append("Region,%d,Region_%d,Somewhere,Rc_Person,%d-2-2-2,9600,CM" % (region, region, z + 40))
            count += 1
            for h in range(1, 6):
                if count >= per_zone:
                    break
                host = region + h
                body.append("Host,%d,Net_%d_Host,Somewhere,Nc_Person,%d-3-3-%d,9600,CM,XA" % (host, host, z + 40, h))
                count += 1
                for hub in range(2):
                    if count >= per_zone:
                        break
                    # Hub 100 with nodes 1.., hub 200 with nodes 101..
                    body.append(node_line(rnd, "Hub", (hub + 1) * 100, z))
                    count += 1
                    num = hub * 100 + 1
                    for _ in range(rnd.randint(3, 40)):
                        if count >= per_zone:
                            break
                        kw = rnd.choices(["", "Pvt", "Hold", "Down"], [85, 5, 5, 5])[0]
                        body.append(node_line(rnd, kw, num, z))
                        num += 1
                        count += 1
            net += 10
    return body


def cmd_list(a):
    rnd = random.Random(a.seed)
    write_list(a.out, make_body(a.nodes, a.zones, rnd), a.day, a.year)


def cmd_next(a):
    rnd = random.Random(a.seed)
    old = read_list(a.old)
    body = old[1:]
    year = int(old[0].split()[7]) if len(old[0].split()) > 7 else datetime.date.today().year
    node_idx = [i for i, l in enumerate(body) if not l.startswith(";") and l.split(",")[0] in ("", "Pvt", "Hold", "Down")]
    joined = 0
    for _ in range(a.changes):
        if not node_idx:
            break
        i = rnd.choice(node_idx)
        what = rnd.random()
        f = body[i].split(",")
        zone = 1
        if what < 0.5:  # a changed phone or flags
            f[5] = "%d-%d-%d-%04d" % (zone + 40, rnd.randint(10, 99), rnd.randint(100, 999), rnd.randint(0, 9999))
            body[i] = ",".join(f)
        elif what < 0.7 and len(node_idx) > 10:  # a node leaves
            body[i] = None
            node_idx.remove(i)
        else:  # a node joins after this one
            joined += 1
            body[i] = body[i] + "\n" + node_line(rnd, "", 20000 + joined, zone)
    flat = []
    for l in body:
        if l is not None:
            flat.extend(l.split("\n"))
    if a.day > 365:
        a.day -= 365
        year += 1
    write_list(a.out, flat, a.day, year)


def cmd_diff(a):
    old, new = read_list(a.old), read_list(a.new)
    out = [old[0]]
    sm = difflib.SequenceMatcher(a=old, b=new, autojunk=False)
    for tag, i1, i2, j1, j2 in sm.get_opcodes():
        if tag == "equal":
            out.append("C%d" % (i2 - i1))
        if tag in ("delete", "replace"):
            out.append("D%d" % (i2 - i1))
        if tag in ("insert", "replace"):
            out.append("A%d" % (j2 - j1))
            out.extend(new[j1:j2])
    with open(a.out, "wb") as f:
        f.write("".join(l + "\r\n" for l in out).encode("latin-1") + b"\x1a")


def cmd_zip(a):
    with zipfile.ZipFile(a.archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.write(a.file, os.path.basename(a.file))


def cmd_crc(a):
    write_list(a.file, read_list(a.file)[1:], a.day, a.year)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("list")
    s.add_argument("out")
    s.add_argument("--day", type=int, required=True)
    s.add_argument("--year", type=int, default=2026)
    s.add_argument("--nodes", type=int, default=2000)
    s.add_argument("--zones", type=int, default=1)
    s.add_argument("--seed", type=int, default=1)
    s.set_defaults(fn=cmd_list)
    s = sub.add_parser("next")
    s.add_argument("old")
    s.add_argument("out")
    s.add_argument("--day", type=int, required=True)
    s.add_argument("--changes", type=int, default=50)
    s.add_argument("--seed", type=int, default=2)
    s.set_defaults(fn=cmd_next)
    s = sub.add_parser("diff")
    s.add_argument("old")
    s.add_argument("new")
    s.add_argument("out")
    s.set_defaults(fn=cmd_diff)
    s = sub.add_parser("zip")
    s.add_argument("file")
    s.add_argument("archive")
    s.set_defaults(fn=cmd_zip)
    s = sub.add_parser("crc")
    s.add_argument("file")
    s.add_argument("--day", type=int, required=True)
    s.add_argument("--year", type=int, default=2026)
    s.set_defaults(fn=cmd_crc)
    a = p.parse_args()
    a.fn(a)


if __name__ == "__main__":
    sys.exit(main())
