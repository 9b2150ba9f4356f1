# whisper.cpp 1.9.1, built from the tree that scripts/setup unpacks into
# third_party/whisper.cpp, on the speech library's one ggml (ggml.cmake): only
# src/whisper.cpp, as position-independent objects that end up inside
# libtranscribe.so, whose version script hides them. whisper.cpp's own ggml
# folder is not built; the benchmark's whisper-cli alone builds the tree as it
# stands (bench/build_whisper_cli.sh).
set(KV_WHISPER_CPP_DIR "${KV_THIRD_PARTY_DIR}/whisper.cpp")
if(NOT EXISTS "${KV_WHISPER_CPP_DIR}/src/whisper.cpp")
  message(FATAL_ERROR "whisper.cpp is missing in ${KV_WHISPER_CPP_DIR}: run scripts/setup")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KV_WHISPER_CPP_DIR}/.kv-integrity)

kv_ggml_objects(kv_whisper_core
  SOURCES ${KV_WHISPER_CPP_DIR}/src/whisper.cpp
  DEFINES WHISPER_VERSION="1.9.1"
  INCLUDES ${KV_WHISPER_CPP_DIR}/include ${KV_WHISPER_CPP_DIR}/src)

# What a library over whisper.cpp adds to its own sources and links with.
set(KV_WHISPER_OBJECTS ${KV_GGML_OBJECTS} $<TARGET_OBJECTS:kv_whisper_core>)
set(KV_WHISPER_INCLUDES ${KV_WHISPER_CPP_DIR}/include ${KV_GGML_INCLUDES})

# whisper.cpp on its own, with the same CPU-variant choice, for the benchmark
# that compares the speech library with whisper.cpp's own calls.
add_library(kv_whisper_reference STATIC ${CMAKE_CURRENT_SOURCE_DIR}/cpu_variants.cpp
  ${KV_WHISPER_OBJECTS})
target_include_directories(kv_whisper_reference PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_include_directories(kv_whisper_reference SYSTEM PUBLIC ${KV_WHISPER_INCLUDES})
target_link_libraries(kv_whisper_reference PUBLIC Threads::Threads m ${CMAKE_DL_LIBS}
  ${KV_GGML_LINK_LIBS})
add_dependencies(kv_whisper_reference kv_ggml_cpu_variants)
set_target_properties(kv_whisper_reference PROPERTIES EXCLUDE_FROM_ALL ON)
