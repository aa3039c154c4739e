"""Protein structure comparison by SP planes (SE files).

Energy distribution distances, distance matrices and rotational superpositions, computed by the
same library as the command-line tools secompare, sematrix and sesuperpose, with the same numbers
bit for bit::

    import secompare
    a = secompare.load("examples/1hpv.se")
    b = secompare.load("examples/il2.se")
    secompare.energy_distance(a, b)          # as `secompare 1hpv.se il2.se` prints it
    s = secompare.superpose(a, b, seed=1)    # as `sesuperpose --seed 1 1hpv.se il2.se`
    s.apply(b.centres)                       # il2's centres in 1hpv's frame
"""

from ._secompare import (
    Protein,
    Superposition,
    __version__,
    distance_matrix,
    energy_distance,
    euler_matrix,
    histogram,
    load,
    parse,
    score,
    superpose,
)

__all__ = [
    "Protein",
    "Superposition",
    "distance_matrix",
    "energy_distance",
    "euler_matrix",
    "histogram",
    "load",
    "parse",
    "score",
    "superpose",
]
