"""Structure drawings as SVG (RDKit's rdMolDraw2D), remembered for repeated requests."""

from __future__ import annotations

import functools
from typing import Any, Optional, Tuple

from .queries import molecule

__all__ = ["svg"]

# Soft blue, readable under black bonds and coloured heteroatoms.
_HIGHLIGHT = (0.72, 0.86, 1.0)


def _match(mol: Any, highlight_smiles: Optional[str]) -> Tuple[Tuple[int, ...], Tuple[int, ...]]:
    """Atoms and bonds of ``mol`` matched by the highlight query (none when it is not a substructure)."""
    if not highlight_smiles:
        return (), ()
    pattern = molecule(smiles=highlight_smiles)
    atoms = mol.GetSubstructMatch(pattern)
    if not atoms:
        return (), ()
    bonds = []
    for bond in pattern.GetBonds():
        matched = mol.GetBondBetweenAtoms(atoms[bond.GetBeginAtomIdx()], atoms[bond.GetEndAtomIdx()])
        if matched is not None:
            bonds.append(matched.GetIdx())
    return tuple(atoms), tuple(bonds)


@functools.lru_cache(maxsize=4096)
def svg(*, smiles: Optional[str] = None, molblock: Optional[str] = None, width: int = 300, height: int = 200,
        highlight: Optional[str] = None) -> str:
    """An SVG drawing of a SMILES or mol block, with the substructure match of the SMILES
    ``highlight`` shaded. Raises QueryError for a structure RDKit cannot read."""
    from rdkit.Chem.Draw import rdMolDraw2D

    mol = molecule(smiles=smiles, molblock=molblock)
    atoms, bonds = _match(mol, highlight)
    drawer = rdMolDraw2D.MolDraw2DSVG(width, height)
    options = drawer.drawOptions()
    options.clearBackground = False
    options.addStereoAnnotation = True
    options.padding = 0.08
    # One scale for every drawing of a size, so that a grid of hits compares like with like;
    # RDKit shrinks a molecule that would not fit.
    options.fixedBondLength = min(width, height) / 7
    options.setHighlightColour(_HIGHLIGHT)
    rdMolDraw2D.PrepareAndDrawMolecule(drawer, mol, highlightAtoms=list(atoms), highlightBonds=list(bonds))
    drawer.FinishDrawing()
    return drawer.GetDrawingText()
