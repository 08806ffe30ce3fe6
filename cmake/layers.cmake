# The layers of src/, lowest first, and the layers each one may include besides itself. A folder
# holds one layer (its subfolders, such as kernels/x86, belong to it); only node may include
# Node-API. Read by CMakeLists.txt, which builds one library per layer linked the same way, and
# by check_layers.cmake, which fails the build on an include that breaks these rules.
set(HYBRIDSTORE_LAYERS base kernels text json columns search store ingest persist node)
set(HYBRIDSTORE_USES_base "")
set(HYBRIDSTORE_USES_kernels base)
set(HYBRIDSTORE_USES_text base)
set(HYBRIDSTORE_USES_json base)
set(HYBRIDSTORE_USES_columns base kernels text json)
set(HYBRIDSTORE_USES_search base kernels text json columns)
set(HYBRIDSTORE_USES_store base kernels text json columns search)
set(HYBRIDSTORE_USES_ingest base kernels text json columns search store)
set(HYBRIDSTORE_USES_persist base kernels text json columns search store)
set(HYBRIDSTORE_USES_node base kernels text json columns search store ingest persist)
