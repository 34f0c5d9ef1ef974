"""Mutations of valid files for the fuzz tests: cut short, bytes changed,
lines doubled or dropped, characters inserted, runs deleted."""


def mutations(data, r, alphabet, cuts=40, changes=60, brackets=False):
    """`cuts` prefixes of `data`, then `changes` random edits of it.

    `r` is a random.Random; changed and inserted bytes come from `alphabet`;
    with `brackets`, some edits remove one or two brackets.
    """
    for k in range(cuts):
        yield data[: len(data) * k // cuts]
    kinds = 6 if brackets else 5
    for _ in range(changes):
        b = bytearray(data)
        kind = r.randrange(kinds)
        if kind == 0:
            for _ in range(r.randint(1, 3)):
                b[r.randrange(len(b))] = r.choice(alphabet)
        elif kind == 1:
            lines = bytes(b).split(b"\n")
            i = r.randrange(len(lines))
            lines.insert(i, lines[i])
            b = bytearray(b"\n".join(lines))
        elif kind == 2:
            lines = bytes(b).split(b"\n")
            del lines[r.randrange(len(lines))]
            b = bytearray(b"\n".join(lines))
        elif kind == 3:
            b.insert(r.randrange(len(b) + 1), r.choice(alphabet))
        elif kind == 4:
            start = r.randrange(len(b))
            del b[start : start + r.randint(1, 40)]
        else:
            places = [i for i, c in enumerate(b) if c in b"()"]
            for i in sorted(r.sample(places, min(len(places), r.randint(1, 2))), reverse=True):
                del b[i]
        yield bytes(b)
