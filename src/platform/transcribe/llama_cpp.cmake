# llama.cpp 0.9.0's libllama and its multimodal library (tools/mtmd), built
# from the tree that scripts/setup clones into third_party/llama.cpp, on the
# speech library's one ggml (ggml.cmake), as position-independent objects that
# end up inside libtranscribe.so (its version script hides them). They run
# Qwen3-ASR models (qwen3_asr_model.cpp): the text model through libllama, the
# audio encoder through the multimodal library. Only the libraries are built:
# no tools, no common library.
set(KV_LLAMA_SRC ${KV_LLAMA_CPP_DIR}/src)
set(KV_MTMD_DIR ${KV_LLAMA_CPP_DIR}/tools/mtmd)

set(LLAMA_VERSION 0.9.0)
set(LLAMA_BUILD_COMMIT "eaced9a")
configure_file(${KV_LLAMA_SRC}/llama-version.h.in ${KV_GGML_GENERATED_DIR}/llama-version.h @ONLY)

# Their code builds graphs, tokenises and keeps caches; the arithmetic is
# ggml's (-O3). -O1 compiles them in about half the time and leaves the runs
# as fast (bench/qwen3_mtmd_cli_bench.cpp holds them to llama.cpp's own
# -O3 build); the audio preprocessing (a spectrogram of the whole input) keeps -O3.
set(KV_LLAMA_OPTIONS -O1)
file(GLOB KV_LLAMA_MODEL_SOURCES ${KV_LLAMA_SRC}/models/*.cpp)
file(GLOB KV_LLAMA_CORE_SOURCES ${KV_LLAMA_SRC}/*.cpp)
kv_ggml_objects(kv_llama
  SOURCES ${KV_LLAMA_CORE_SOURCES} ${KV_LLAMA_MODEL_SOURCES}
  DEFINES LLAMA_SHARED LLAMA_BUILD
  OPTIONS ${KV_LLAMA_OPTIONS}
  INCLUDES ${KV_LLAMA_CPP_DIR}/include ${KV_LLAMA_SRC} ${KV_GGML_GENERATED_DIR})
# The model graphs compile in groups, as upstream does (16 a group); the core
# files on their own.
set_target_properties(kv_llama PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
set_source_files_properties(${KV_LLAMA_CORE_SOURCES}
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# The multimodal library with its helpers (which evaluate a prompt's text and
# audio parts); video off, so nothing in it starts a process. The helpers'
# file decoders come along, unused: the library hands over samples.
file(GLOB KV_MTMD_MODEL_SOURCES ${KV_MTMD_DIR}/models/*.cpp)
set(v ${KV_LLAMA_CPP_DIR}/vendor)
kv_ggml_objects(kv_mtmd
  SOURCES ${KV_MTMD_DIR}/mtmd.cpp ${KV_MTMD_DIR}/mtmd-audio.cpp ${KV_MTMD_DIR}/mtmd-image.cpp
          ${KV_MTMD_DIR}/clip.cpp ${KV_MTMD_DIR}/mtmd-helper.cpp ${KV_MTMD_MODEL_SOURCES}
          ${v}/hash/hash.cpp ${v}/hash/xxhash/xxhash.c ${v}/hash/sha1/sha1.c
          ${v}/hash/sha256/sha256.c
  DEFINES LLAMA_SHARED LLAMA_BUILD
  OPTIONS ${KV_LLAMA_OPTIONS}
  INCLUDES ${KV_MTMD_DIR} ${KV_LLAMA_CPP_DIR}/include ${v} ${v}/hash)
set_source_files_properties(${KV_MTMD_DIR}/mtmd-audio.cpp PROPERTIES COMPILE_OPTIONS -O3)
# The encoders' graphs compile in groups too.
set_target_properties(kv_mtmd PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
set_source_files_properties(${KV_MTMD_DIR}/mtmd.cpp ${KV_MTMD_DIR}/mtmd-audio.cpp
  ${KV_MTMD_DIR}/mtmd-image.cpp ${KV_MTMD_DIR}/clip.cpp ${KV_MTMD_DIR}/mtmd-helper.cpp
  ${v}/hash/hash.cpp ${v}/hash/xxhash/xxhash.c ${v}/hash/sha1/sha1.c ${v}/hash/sha256/sha256.c
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# As upstream: sha1 is compiled as C++ (it lives in a namespace there).
set_source_files_properties(${v}/hash/sha1/sha1.c PROPERTIES LANGUAGE CXX)

set(KV_LLAMA_OBJECTS $<TARGET_OBJECTS:kv_llama> $<TARGET_OBJECTS:kv_mtmd>)
set(KV_LLAMA_INCLUDES ${KV_LLAMA_CPP_DIR}/include ${KV_MTMD_DIR})
