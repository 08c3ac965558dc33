/*
 * Holds the help texts of the Python bindings as compile-time string constants, one per exposed
 * method, module or function. Each is a constexpr pointer to a string literal, so the text sits in
 * static storage for the whole run. Because namespace-scope const variables have internal linkage,
 * including this header in several translation units causes no duplicate-symbol clash. The texts
 * follow numpydoc layout: a summary line, a blank line, then Parameters, Return(s) and Raises
 * sections underlined with dashes. Many texts name other methods by their Python names, so
 * renaming a binding means editing every text that mentions it.
 */
#pragma once
// Docstrings of the Python classes.

constexpr const char* FpStoreSetInfoDoc = "Sets the additional information in the HDF5 file associated with the FingerprintStore object.\nThis method writes the additional information to the root attributes of the HDF5 file.\nThe additional information can be used to store any additional details about the data stored in the file.\n\nParameters\n----------\ninfo : str\n    The additional information to be set.\n\nReturn\n-------\nTrue\n";

// Explicit \n sequences fix every line break that help() shows; nothing reflows the text. The
// publish wording here (commit pending work first when True, join the pending changes when False)
// is repeated in the update, delete and widen texts. Keep those texts in step when the transaction
// rules change.
constexpr const char* FpStorePerformInnerClusteringAndWriteDoc = "Performs inner clustering on the molecular fingerprint data and writes the results to the HDF5 file.\n\nThis method performs inner clustering on the molecular fingerprint data using the specified inner clustering threshold.\nThe inner clustering algorithm groups similar molecular fingerprints together based on their popcount (population count).\nThe results of the inner clustering, such as cluster IDs and compact fingerprints, are written to the appropriate datasets \nwithin the HDF5 file.\n\nThe method ensures that the inner clustering results are accurate and efficiently stored in the HDF5 file.\n\nParameters\n----------\npublish : bool\n    True (default): what is pending is committed first and the clustering is a transaction of its own.\n    False: the bins not yet clustered are clustered inside the pending changes, which the next\n    ``commit()`` or ``close()`` publishes together with them.\n\nReturn\n-------\nNone\n";

// Documents only the threshold parameter and carries no Return section.
constexpr const char* FpStoreReDoInnerClusteringInMemory = "Re-Performs inner clustering on the molecular fingerprint data using the specified threshold.\n\nParameters\n----------\nthreshold : Float\n    The inner clustering threshold for clustering molecular fingerprints.\n\n";

// The Return section gives the type and its meaning on one line, instead of numpydoc's type line
// followed by an indented description.
constexpr const char* FpStoreMagicNumberExistsDoc = "Checks if the magic number exists in the HDF5 file.\n\nThis method reads the root attributes of the HDF5 file and checks if the magic number exists.\nThe magic number is a unique identifier used to verify the integrity of the data stored in the file.\n\nReturn\n-------\nbool (True/False) If the magic number exists, it returns True; otherwise, it returns False.";

// Forms a pair with the existence-check text above: that text describes reading the root
// attribute, and this one describes writing it.
constexpr const char* FpStoreSetMagicNumberDoc = "Sets the magic number in the HDF5 file.\n\nThis method writes the magic number to the root attributes of the HDF5 file.\nThe magic number is a unique identifier used to verify the integrity of the data stored in the file.\n\nReturn\n-------\nbool (True/False) if the magic number is successfully set, false otherwise.\n";

// The SMILES-lookup text further down refers back to this method as build_mol_id_to_index_map().
// Update both texts together if that Python name changes.
constexpr const char* FpStorebuildMolIdToIndexMap = "Build the mapping of Molecule ID to index in molecule data table.\n\nThis method builds a map that associates each molecule ID with its corresponding index in the molecule data table.\nThis is required to access SMILES based on the given molecule ID.\n\n";

// Separates write or append mode, where the map is also saved as the MolIdIndexTable dataset, from
// read-only mode, where only the in-memory map is built. Double backticks mark literal names in
// reStructuredText.
constexpr const char* FpStoreBuildMolIdIndexTableDoc = "Build the serialized ``MolIdIndexTable`` in the HDF5 file.\n\nThis method builds the molecule ID to index mapping through the molecule data table layer.\nIf the file is opened in write or append mode, the mapping is also stored in the HDF5 file as\n``MolIdIndexTable`` so future sessions can load it faster.\n\nIn read-only mode, the in-memory map can still be built, but the serialized table is not written.\n\n";

// States a read-only-mode precondition. The "load" stage in the progress-handler text also names
// this method, as load_data_in_memory.
constexpr const char* FpStoreLoadDataInMemoryDoc = "Loads the molecular fingerprint data into memory for efficient access.\n\nThis method reads the necessary molecular fingerprint data from the HDF5 file and stores it in memory for further operations.\nIt is only applicable when the HDF5 file is opened in read-only mode.\n\nIt loads all the cluster-fingerprints and fingerprints into memory for full-memory search.\n\n";

constexpr const char* FpStoreCloseDoc = "Closes the HDF5 file associated with the FingerprintStore object.\n\nThis method closes the HDF5 file, freeing up any system resources that were being used by the file.\nAfter calling this method, any further operations on the HDF5 file will result in an error.\n\nIt is important to call this method when you are done with the FingerprintStore object to ensure proper cleanup and resource management.\n";

// The ".. note::" line is a reStructuredText directive, which Sphinx renders as a separate boxed
// note.
constexpr const char* FpSearchEngineCloseDoc = "The close method closes the fingerprint store file and releases any associated resources.\n\n.. note:: The close method should be called when the FPSearchEngine object is no longer needed to free up system resources.\n\n";

// Describes three parameters (query string, similarity threshold, result cap) and a return of
// (molecule ID, score) tuples. The batch text below mirrors this with one inner list per query.
constexpr const char* FpSearchEngineSearchDoc = "The search method performs a single-query molecular similarity search using the Tanimoto coefficient.\n\nParameters\n----------\nquery : str\n    The query molecular fingerprint string.\nthreshold : float\n    The similarity threshold for filtering the results.\nlimits : int\n    The maximum number of results to return.\n\nReturns\n-------\nA vector of tuples, where each tuple contains the molecule ID and similarity score.\n\n";

constexpr const char* FpSearchEngineBatchSearchDoc = "The batchSearch method performs a batch molecular similarity search using the Tanimoto coefficient.\n\nParameters\n----------\nqueries : list of str\n    A list of query fingerprint strings.\nthreshold: float\n    The similarity threshold for filtering the results.\nlimits: int\n    The maximum number of results to return for each query.\n\nReturns\n-------\nA list of lists, where each inner list contains tuples, and each tuple contains the molecule ID and similarity score for a query.\n\n";
// The Raises section promises all-or-nothing validation. For example, with fp_bits_size 2048, each
// fingerprint string must be exactly 2048 characters, each "0" or "1". A single "2", or a string
// of 2047 characters, rejects the whole call and writes nothing.
constexpr const char* FpStoreAppendFingerprintsDoc = "Appends molecules to the database file.\n\nEach molecule is converted into a compact fingerprint, stored in the popcount bin of its fingerprint\nand recorded in the molecule table. Appending does not cluster: call ``perform_clustering_write()``\nafterwards so that the new molecules are found by searches.\n\nParameters\n----------\nfingerprints : list of tuple(str, str, str)\n    One tuple (molecule id, fingerprint bit string, SMILES) per molecule. The fingerprint is a string\n    of \"0\" and \"1\" characters, one per bit, exactly ``fp_bits_size`` long.\ncolumns : dict of str to sequence, optional\n    Data column values of the molecules, column name -> one value per molecule in the order of\n    ``fingerprints`` (see ``append_packed``).\n\nReturn\n-------\nNone\n\nRaises\n------\nValueError\n    When a fingerprint holds another character than \"0\" or \"1\" or has not exactly as many\n    characters as the store's fingerprints have bits, or an id, SMILES or column value does not fit; nothing of the call is written then.\n";

// Explains the two publish modes. With True, the touched popcount bins are clustered again before
// publishing. With False, they stay unclustered until perform_clustering_write(publish=False), and
// commit() or close() publishes both.
constexpr const char* FpStoreUpdateFingerprintsDoc = "Updates molecules of the database file, adding the ones not stored yet.\n\nA molecule whose id is stored gets its fingerprint and SMILES replaced; when its popcount changes,\nits fingerprint moves to the bin of the new popcount. A molecule whose id is not stored is appended.\n\nParameters\n----------\nfingerprints : list of tuple(str, str, str)\n    One tuple (molecule id, fingerprint bit string, SMILES) per molecule; an id may appear only once.\ncolumns : dict of str to sequence, optional\n    Data column values, one per molecule in the order of ``fingerprints``: a stored molecule gets\n    the values given and keeps its values of the other columns (see ``update_packed``).\npublish : bool\n    True (default): the update is a transaction of its own, published with every popcount bin it\n    touched clustered again. False: it joins the pending changes and leaves the touched bins\n    unclustered for ``perform_clustering_write(publish=False)``; the next ``commit()`` or\n    ``close()`` publishes both at once.\n\nReturn\n-------\nNone\n";

// Documents two edge cases callers rely on: a missing id yields the empty string plus a notice on
// standard error, not an exception, and the id map is built lazily on first use.
constexpr const char* FpStoreGetSmilesFromIdDoc = "Returns the SMILES stored for a molecule id.\n\nThe map from molecule id to row of the molecule table is built on first use when it has not been\nbuilt yet; ``build_mol_id_to_index_map()`` builds it ahead of time.\n\nParameters\n----------\nmol_id : str\n    The molecule id.\n\nReturn\n-------\nstr\n    The SMILES of the molecule, or the empty string when the id is not stored (a notice then\n    goes to standard error).\n";

// Uses Sphinx's currentmodule and autosummary directives. The :toctree: _generate option names the
// folder where autosummary writes its generated pages. The leading newline and the indentation are
// part of the literal.
constexpr const char* KelvaroModuleDoc = "\n        kelvaroLib\n        ---------\n        .. currentmodule:: kelvaroLib\n        .. autosummary::\n           :toctree: _generate\n    ";

// Adjacent string literals are joined by the compiler into one literal, so each piece must end
// with its own \n where a line break is wanted; otherwise two lines fuse. The 4096-byte text limit
// stated here matches the limit in the define-columns text.
constexpr const char* StoreCheckDoc =
    "Checks a store file's structure and content, and optionally repairs it.\n\n"
    "Every dataset is read (which also verifies checksums where the file has them). Every fingerprint record\n"
    "must be in exactly one cluster of its popcount bin, cluster member ranges must lie inside the member\n"
    "array, each cluster's OR must cover its members, popcount words must match the bin and the bits, the\n"
    "popcount bin list must list every bin once, and molecule table rows must point at their own records.\n"
    "Data columns must hold one value per molecule table row, texts must be valid UTF-8 of at most 4096 bytes,\n"
    "and a file with columns must say store format version 2.\n\n"
    "Parameters\n----------\nfilename : str\n    The store file.\nrepair : bool\n"
    "    Rebuild what the fingerprint records determine: the popcount bin list, the clusters of bins with a\n"
    "    cluster problem or not clustered, and the saved molecule id map. The file is checked again after.\n\n"
    "Returns\n-------\nStoreCheckReport with `problems`, `notes`, `repaired`, `not_repaired` and `ok`.\n"
    "Raises kelvaroLib.FileNotFoundError for a missing file.\n";
// Escaped quotes (\") embed mode letters and an error text inside the literal. The text describes
// two regimes: safe writes, which replace the file atomically at commit() and close(), and
// safe_writes=False, where commit() only flushes buffers. The discard text relies on that same
// distinction.
constexpr const char* FpStoreCommitDoc = "Makes every change made so far durable and visible in the file.\n\nSafe writes (constructor keyword ``safe_writes=True``, the default): a store opened in mode \"w\"\nor \"a\" works on a private copy of the file in the same directory and puts it in place of the file\natomically at ``commit()`` and ``close()`` (also when the object is destroyed without ``close()``).\nA process killed at any point, or a power loss, leaves the file as it was at the last commit, never\na mixture; searches that have the file open keep reading the version they opened. Mode \"w\"\nleaves an existing file in place until the first commit (or close) publishes the new store. An operation that fails while\nwriting discards the changes made since the last commit and says so in its error. One process\nwrites a file at a time: a second writer gets RuntimeError \"another process is writing ...\".\nEach commit costs one copy of the file for the operations that follow it, so group many operations\n(for example all appends of a large input) between two commits.\n\n``safe_writes=False`` writes the file in place, without copies: for files too big to copy, at the\nrisk that a process killed during a write leaves the file damaged beyond repair. ``commit()`` then\nonly flushes the library's buffers to the file.\n\nReturn\n-------\nNone\n";

// Defines the handler contract as handler(stream, line), where stream is either "stdout" or
// "stderr" and line has no line ending. Passing None restores the default writer.
constexpr const char* SetMessageHandlerDoc = "Routes the library's messages to a Python function.\n\nEvery progress line, warning and notice is passed as handler(stream, line): stream is \"stdout\" for progress\nand \"stderr\" for warnings and notices, line is the text without its end of line. The handler may be called from\nany thread that runs a library call. An exception raised by the handler is reported as unraisable and the call\ngoes on.\n\nParameters\n----------\nhandler : callable or None\n    The function to receive the lines; None restores the default, which writes each line to the process's\n    standard output or standard error and flushes it.\n";

// Lists the keys of the returned dict, each with an indented description. format_version reads 1
// for files that lack one. shard_identity and library_identity are the texts written by the two
// identity setters at the end of this header.
constexpr const char* StoreStateDoc =
    "Describes a store file without loading it.\n\n"
    "Reads the root header, the popcount bin list, the molecule count and each bin's clustering marks;\n"
    "no fingerprint is loaded.\n\n"
    "Parameters\n----------\npath : str or os.PathLike\n    The store file.\n\n"
    "Returns\n-------\ndict with the keys\n"
    "    format_version : int\n        The store format version the file was written with (1 for files without one).\n"
    "    bins : list of int\n        The popcounts of the bins, ascending.\n"
    "    unclustered_bins : list of int\n        Bins a search scans from their records: never clustered, changed since\n"
    "        their last clustering, or clustered from fewer records than they hold now.\n"
    "    threshold : float\n        The store-wide clustering threshold.\n"
    "    molecules : int\n        The number of molecules stored.\n"
    "    fp_params : str\n        The fingerprint parameters as stored (JSON text), as ``FingerprintStore.fp_params_json``.\n"
    "    columns : list of (str, str)\n        The data columns, (name, type) in declaration order, as ``FingerprintStore.columns``.\n"
    "    shard_identity : str\n        The shard identity text of a shard of a sharded folder ('' for any other store).\n"
    "    library_identity : str\n        The library identity text of the base of a library with segments ('' otherwise).\n\n"
    "Raises\n------\nkelvaroLib.FileNotFoundError\n    For a missing file.\n"
    "RuntimeError\n    For a file that is not a store, was written with a newer store format, or is damaged where\n"
    "    these reads go.\n";

// States the event invariants per stage run: done starts at 0, never decreases and ends at total.
// For example, an append touching three popcount bins reports done values that rise to total, with
// the last event sent once the molecule table holds the rows. The stage names are aligned with
// spaces so help() shows a column.
constexpr const char* SetProgressHandlerDoc =
    "Routes the library's progress events to a Python function.\n\n"
    "Long operations report their progress as handler(stage, done, total): done of total units of the stage are\n"
    "finished. For each run of a stage the first event has done == 0, done never decreases and the last event has\n"
    "done == total. The stages:\n\n"
    "    \"cluster\"  fingerprint records of the bins a clustering clusters (perform_clustering_write,\n"
    "               redo_clustering_write, update_fingerprints, a repair), one event per bin\n"
    "    \"append\"   molecules of an append call, one event per popcount bin, the last once the molecule\n"
    "               table holds them (an append of nothing reports nothing)\n"
    "    \"update\"   molecules of an update call written; the bins it touched are then clustered (\"cluster\")\n"
    "    \"check\"    bin groups read by check_store, once the file's header is found sound\n"
    "    \"load\"     popcount bins loaded by a search engine (or load_data_in_memory)\n"
    "    \"delete\"   molecules removed by delete_ids, one event per popcount bin they leave, the last once\n"
    "               the molecule table and the data columns are rewritten\n"
    "    \"widen\"    records rewritten by widen_ids, one event per popcount bin, the last once the molecule\n"
    "               table points at the new records\n\n"
    "The handler is called on the thread that runs the library call, never on its worker threads, with the\n"
    "interpreter lock held. An exception raised by the handler is reported as unraisable and the call goes on.\n"
    "By default no handler is installed and progress is not reported; the lines of set_message_handler are\n"
    "independent of these events.\n\n"
    "Parameters\n----------\nhandler : callable or None\n    The function to receive the events; None removes it.\n";

// Gives the column limits callers must meet: names of 1 to 64 UTF-8 bytes, at most 256 columns,
// and text values of at most 4096 bytes. Declaring any column moves the store to format version 2;
// a store without columns stays at version 1.
constexpr const char* FpStoreDefineColumnsDoc =
    "Declares data columns: typed values per molecule that the store keeps with its molecules (an activity, a\n"
    "vendor, a catalogue number, a molecular weight).\n\n"
    "A column is \"number\" (64-bit floats, NaN for a missing value) or \"text\" (UTF-8, at most 4096 bytes a\n"
    "value, the empty text for a missing value). New columns come after the declared ones and are missing for the\n"
    "molecules already stored; ``append_packed``, ``update_packed``, ``append_fingerprints`` and\n"
    "``update_fingerprints`` then take their values (``columns=``). A store with columns is written in store\n"
    "format version 2, which kelvaro versions that do not know columns refuse to open; a store without columns\n"
    "stays version 1. Like an append, the declaration reaches the file at the next ``commit()`` or ``close()``.\n\n"
    "Parameters\n----------\ncolumns : list of (str, str)\n"
    "    (name, type) pairs: names non-empty UTF-8 of at most 64 bytes, none given twice or declared already;\n"
    "    at most 256 columns per store.\n\n"
    "Returns\n-------\nNone\n\n"
    "Raises\n------\nValueError\n    For a bad name or type; nothing is written then.\n";

// Separates names=None, which reads every column, from an empty list, which reads none. An id that
// is not stored gives None in every column's list, while a stored id with a missing value gives
// NaN or ''.
constexpr const char* GetColumnsForIdsDoc =
    "Data column values of many molecule ids at once (for instance of a search's hits).\n\n"
    "Parameters\n----------\nids : list of str\n    Molecule ids.\n"
    "names : list of str, optional\n    The columns to read, in that order; every column when None, none when empty.\n\n"
    "Returns\n-------\ndict of str to list\n"
    "    Column name -> one value per id: float for number columns (NaN when missing), str for text columns\n"
    "    ('' when missing), None for an id that is not stored.\n\n"
    "Raises\n------\nValueError\n    For a name that is not a declared column.\n";

// Documents that deletion keeps the store clustered by recomputing each cluster's OR over its kept
// members. It also states that ids none of which is stored change nothing, so no commit happens,
// and that the return lists the unknown ids once each, in the order given.
constexpr const char* FpStoreDeleteIdsDoc =
    "Deletes molecules by id.\n\n"
    "The molecules leave their popcount bins and clusters, the molecule table, the id index and the data\n"
    "columns; a bin left empty leaves the bin list. The store stays clustered: each cluster loses its deleted\n"
    "members and gets the OR fingerprint of the members it keeps (a cluster left empty goes), so a search right\n"
    "after needs no clustering run. The other molecules keep their order in the molecule table. A deleted id may\n"
    "be appended again. Ids none of which is stored change nothing (no commit either).\n\n"
    "Parameters\n----------\nids : list of str\n    Molecule ids; an id given twice is deleted once.\n"
    "publish : bool\n    True (default): a transaction of its own, like update_fingerprints (what is pending is\n"
    "    committed first, the deletion is committed after). False: the deletion joins the pending changes,\n"
    "    which the next ``commit()`` or ``close()`` publishes and ``discard()`` throws away with it.\n\n"
    "Returns\n-------\nlist of str\n    The ids that are not stored, in the order given, each once.\n";

// The width grows in 8-byte words, with mol_id_max_chars equal to 8 * words - 1. For example,
// new_max_chars 20 needs 3 words, since 8 * 3 - 1 = 23 >= 20, so the result is 23. The upper bound
// 63 equals 8 * 8 - 1, the largest value that still fits the molecule table's id field.
constexpr const char* FpStoreWidenIdsDoc =
    "Makes the store take ids of up to new_max_chars UTF-8 bytes.\n\n"
    "An id lives in the id words of its molecule's compact fingerprint (searches return it from there) and in\n"
    "the molecule table. Widening rewrites every fingerprint record, cluster fingerprint and cluster member with\n"
    "more id words, the molecule table's record offsets and the layout attributes of the file's header, all\n"
    "together: a process killed meanwhile leaves the file from before or after. Searches afterwards give the\n"
    "same answers. The width grows in whole 8-byte words: ``mol_id_max_chars`` becomes 8 * words - 1, at least\n"
    "new_max_chars. When ids of new_max_chars bytes fit already, nothing is done (no commit either), so it may\n"
    "be called before every append of longer ids.\n\n"
    "Parameters\n----------\nnew_max_chars : int\n    The longest id to take, 1 to 63 bytes (the molecule table's id field).\n"
    "publish : bool\n    True (default): a transaction of its own (pending work is committed first, the widening\n"
    "    after). False: the widening joins the pending changes, so that a writer widens right before it\n"
    "    appends a longer id and the next ``commit()`` or ``close()`` publishes both (``discard()`` drops both).\n\n"
    "Returns\n-------\nint\n    The longest id the store takes afterwards (``id_capacity``).\n\n"
    "Raises\n------\nValueError\n    For new_max_chars outside 1 to 63.\n";

// The bit layout is most significant bit first. For example, bit 70 lies in word 70 // 64 = 1
// under mask 1 << (63 - 6) = 1 << 57. With fp_bits_size 1024, each row holds 16 words.
constexpr const char* FpStoreGetFingerprintsForIdsDoc =
    "The stored fingerprints of many molecule ids, as uint64 words (for a search by a stored molecule).\n\n"
    "Works on stores opened in any mode.\n\n"
    "Parameters\n----------\nids : list of str\n    Molecule ids.\n\n"
    "Returns\n-------\n(numpy.ndarray, numpy.ndarray)\n"
    "    A uint64 array of len(ids) rows of fp_bits_size // 64 words, in the store's order (bit b in word b // 64\n"
    "    under the mask 1 << (63 - b % 64), as append_packed takes them; zeros for an id not stored), and a bool\n"
    "    array telling which ids are stored.\n";

// count is a cap rather than a demand. With num_mols 10, start 8 and count 5, two rows come back;
// start 10 is allowed, and only start 11 or more raises IndexError.
constexpr const char* FpStoreReadFingerprintsDoc =
    "Reads molecules in molecule table order, with their stored fingerprints (to export a store bit for bit).\n\n"
    "Works on stores opened in any mode. Rows are in the order the molecules were appended (an update keeps a\n"
    "molecule's row, a deletion closes the gap).\n\n"
    "Parameters\n----------\nstart : int\n    The first row, 0 to num_mols.\ncount : int\n"
    "    Rows to read; fewer come back when the table ends first.\n\n"
    "Returns\n-------\n(list of str, numpy.ndarray, list of str)\n"
    "    The ids, a uint64 array of one row of fp_bits_size // 64 words per molecule in the store's order (bit b\n"
    "    in word b // 64 under the mask 1 << (63 - b % 64), as get_fingerprints_for_ids) and the SMILES.\n\n"
    "Raises\n------\nIndexError\n    When start is past the end of the table.\n";

// Tied to the safe-writes regime described in the commit text: discard is refused under
// safe_writes=False. A never-committed mode "w" store leaves the path exactly as it was before
// opening.
constexpr const char* FpStoreDiscardDoc =
    "Throws away every change since the last commit and closes the store without publishing anything.\n\n"
    "A store opened in mode \"w\" that was never committed leaves the path as it was before it was\n"
    "opened (the old file, or no file). Refused for a store with ``safe_writes=False``.\n\nReturn\n-------\nNone\n";
// The identity reaches the file together with the pending changes, that is, at the next commit()
// or close(). It is reported back as library_identity by the store-state text.
constexpr const char* FpStoreSetLibraryIdentityDoc =
    "Records which library and manifest generation this base file of a library with segments was\n"
    "compacted through (a JSON text written by the package) as the root attribute \"libraryIdentity\",\n"
    "with the pending changes.\n\nParameters\n----------\nidentity : str\n\nReturn\n-------\nNone\n";
// Like the library identity, this root attribute is written with the pending changes. It shows up
// as the shard_identity key of the store-state dict.
constexpr const char* FpStoreSetShardIdentityDoc =
    "Records which sharded folder, shard and generation this store belongs to (a JSON text written by\n"
    "the package) as the root attribute \"shardIdentity\", with the pending changes.\n\n"
    "Parameters\n----------\nidentity : str\n\nReturn\n-------\nNone\n";
