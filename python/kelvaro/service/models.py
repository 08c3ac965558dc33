"""Request and answer bodies of the API (pydantic), as the OpenAPI description shows them.

``metric`` names the similarity coefficient ("tanimoto", "dice", or "tversky" with ``alpha`` and
``beta``). A query is a structure or the id of a stored molecule (searched with its stored
fingerprint), and every hit carries a ``data`` object of the library's kept fields.
"""

from __future__ import annotations

from typing import Any, Dict, List, Literal, Optional, Union

from pydantic import BaseModel, Field, root_validator, validator

__all__ = [
    "Query", "SearchRequest", "BatchRequest", "Hit", "SearchResponse", "LibraryInfo", "LibraryList",
    "Molecule", "ErrorBody", "Health", "Metric", "SortKey", "Order", "OutputFormat", "ErrorPolicy",
]

Metric = Literal["tanimoto", "dice", "tversky"]
SortKey = Literal["similarity", "id"]
Order = Literal["desc", "asc"]
OutputFormat = Literal["json", "csv", "sdf"]
ErrorPolicy = Literal["strict", "skip"]


def _plain_number(value: Any) -> Any:
    # JSON true would pass as 1 and 2.5 as 2 in a number field: neither is what the client meant.
    if isinstance(value, bool):
        raise ValueError("must be a number, not true or false")
    return value


def _whole_number(value: Any) -> Any:
    value = _plain_number(value)
    if isinstance(value, float):
        if not value.is_integer():
            raise ValueError("must be a whole number")
        return int(value)
    return value


class Query(BaseModel):
    """A query: a SMILES, a mol block or the id of a stored molecule (exactly one)."""

    smiles: Optional[str] = Field(None, description="SMILES of the query", example="CC(=O)Oc1ccccc1C(=O)O")
    molblock: Optional[str] = Field(None, description="MDL mol block (V2000 or V3000) of the query")
    id: Optional[str] = Field(None, description="id of a molecule of the library: searched with its stored "
                                                "fingerprint")
    name: Optional[str] = Field(None, description="name given to the query's results in a batch")

    class Config:
        extra = "forbid"

    @root_validator(skip_on_failure=True)
    def _one_structure(cls, values: Dict[str, Any]) -> Dict[str, Any]:
        given = [key for key in ("smiles", "molblock", "id") if values.get(key) is not None]
        if len(given) != 1:
            raise ValueError("give exactly one of smiles, molblock and id")
        return values


class _SearchOptions(BaseModel):
    threshold: Optional[float] = Field(
        None, ge=0, le=1, description="lowest similarity of a hit (default 0.7, or 0 when k is given)")
    k: Optional[int] = Field(None, ge=1, description="return only the k most similar molecules")
    metric: Metric = Field("tanimoto", description="similarity coefficient: tanimoto, dice or tversky")
    alpha: Optional[float] = Field(None, description="Tversky: weight of the query's bits a hit lacks")
    beta: Optional[float] = Field(None, description="Tversky: weight of a hit's bits the query lacks")

    class Config:
        extra = "forbid"

    _threshold_is_a_number = validator("threshold", pre=True, allow_reuse=True)(_plain_number)
    _k_is_whole = validator("k", pre=True, allow_reuse=True)(_whole_number)


class SearchRequest(_SearchOptions):
    """One similarity search, answered one page at a time."""

    query: Union[Query, str] = Field(..., description="the query: a Query object, or a SMILES text")
    offset: int = Field(0, ge=0, description="hits to skip (in the asked order)")
    limit: int = Field(50, ge=1, description="hits in this page")
    sort: SortKey = Field("similarity", description="order of the hits")
    order: Order = Field("desc", description="desc: best (or last id) first")

    _offset_is_whole = validator("offset", "limit", pre=True, allow_reuse=True)(_whole_number)


class BatchRequest(_SearchOptions):
    """Many queries, answered as one streamed document (JSON, CSV or SD)."""

    queries: List[Union[Query, str]] = Field(..., min_items=1, description="the queries: Query objects or SMILES")
    format: OutputFormat = Field("json", description="json, csv or sdf")
    errors: ErrorPolicy = Field(
        "strict", description="strict: an invalid query refuses the batch (422); skip: it is left out and listed")


class Hit(BaseModel):
    id: str
    similarity: float = Field(..., description="shortest decimal of the stored single-precision value")
    smiles: str
    data: Dict[str, Any] = Field(default_factory=dict, description="the library's kept fields (a missing number: null)")


class SearchResponse(BaseModel):
    library: str
    query: Dict[str, Any]
    metric: str = Field(..., description='the coefficient of the similarities: "tanimoto", "dice" or "tversky(a,b)"')
    threshold: float
    k: Optional[int]
    total: int = Field(..., description="hits of the whole search")
    offset: int
    limit: int
    sort: SortKey
    order: Order
    hits: List[Hit]
    elapsed_ms: float = Field(..., description="time of the search on the server")


class LibraryInfo(BaseModel):
    name: str
    kind: Literal["store", "sharded"]
    molecules: int
    fingerprint: Optional[str]
    fp_params: Any
    stored_bits: Optional[int]
    clustering: Dict[str, Any]
    shards: int
    molecules_per_shard: List[int]
    file_size: Optional[int]
    built_with_rdkit: Optional[str]
    built_with_kelvaro: Optional[str]
    metrics: List[str]
    data_fields: List[str]


class LibraryList(BaseModel):
    libraries: List[LibraryInfo]


class Molecule(BaseModel):
    library: str
    id: str
    smiles: str
    data: Dict[str, Any] = Field(default_factory=dict)


class ErrorBody(BaseModel):
    error: str = Field(..., description="a short code: invalid_query, unknown_library, timeout, ...")
    detail: str = Field(..., description="what went wrong, for a person")


class Health(BaseModel):
    status: Literal["ok"]
    libraries: int
    version: str
