"""kelvaro: Tanimoto similarity search over compound collections.

Build a searchable store from a structure file, then search it::

    import kelvaro

    kelvaro.build("library.h5", "library.smi.gz", kelvaro.Morgan(radius=2, n_bits=1024))
    with kelvaro.open("library.h5") as db:
        hits = db.similarity("CC(=O)Oc1ccccc1C(=O)O", threshold=0.7, smiles=True)
        nearest = db.top_k("CC(=O)Oc1ccccc1C(=O)O", k=10)
        hits.to_csv("aspirin_analogs.csv")

The fingerprint specification is recorded in the file and reused for every query. A folder
built by ``kelvaro.build_sharded`` opens the same way; both kinds are ``kelvaro.Searchable``. The
command line ``kelvaro`` (or ``python3 -m kelvaro``) does the same from a shell. The compiled
module underneath, ``kelvaroLib``, stays available for low-level use.
"""

import logging as _logging

from ._open import check, compact, delete, open
from ._version import __version__
from .analysis import Clusters, Neighbours, Picks, butina, write_cluster_columns, write_graph
from .arguments import MODES
from .builder import BuildReport, CheckReport, Reject, build, recluster
from .database import Database
from .deletion import DeleteReport
from .errors import (
    FingerprintMismatch,
    InputRejectedError,
    InvalidStructureError,
    KelvaroError,
    NotClusteredError,
    RecordRejectedError,
    ShardError,
    UnknownIdError,
)
from .exchange import append_fingerprints, build_from_fingerprints, export_fps, import_fps, read_fps
from .fingerprints import (
    MACCS,
    AtomPair,
    FingerprintSpec,
    Morgan,
    Pattern,
    RDKitPath,
    TopologicalTorsion,
    spec_from_json,
)
from .results import Hit, Hits
from .searchable import Searchable
from .substructure import SubstructureHit, SubstructureHits
from .sharded import ShardedDatabase, append_sharded, build_sharded, update_sharded
from .segments import CompactionPolicy, SegmentedDatabase, append, update

# Quiet by default: the layer and the core report through this logger, shown only when the
# application configures logging (the command line does).
_logging.getLogger("kelvaro").addHandler(_logging.NullHandler())

__all__ = [
    "__version__",
    "build",
    "append",
    "update",
    "recluster",
    "check",
    "compact",
    "delete",
    "CompactionPolicy",
    "SegmentedDatabase",
    "CheckReport",
    "DeleteReport",
    "build_from_fingerprints",
    "append_fingerprints",
    "import_fps",
    "export_fps",
    "read_fps",
    "open",
    "Searchable",
    "SubstructureHit",
    "SubstructureHits",
    "Database",
    "MODES",
    "BuildReport",
    "Reject",
    "Hit",
    "Hits",
    "FingerprintSpec",
    "Morgan",
    "RDKitPath",
    "AtomPair",
    "TopologicalTorsion",
    "MACCS",
    "Pattern",
    "spec_from_json",
    "KelvaroError",
    "FingerprintMismatch",
    "NotClusteredError",
    "InvalidStructureError",
    "UnknownIdError",
    "RecordRejectedError",
    "InputRejectedError",
    "build_sharded",
    "append_sharded",
    "update_sharded",
    "ShardedDatabase",
    "ShardError",
    "Neighbours",
    "Clusters",
    "Picks",
    "butina",
    "write_cluster_columns",
    "write_graph",
]
