# ggml 0.29.0, the one ggml of the speech library, built from the llama.cpp tree
# that scripts/setup clones into third_party/llama.cpp: whisper.cpp
# (whisper_cpp.cmake) and llama.cpp both compute with it, since two ggml copies
# cannot live in one process (the same ggml_* symbols, internal tables that
# differ). Built as position-independent objects that end up inside
# libtranscribe.so (its version script hides the CPU back-ends' symbols; ggml's
# own API is exported for the Vulkan back-end's module alone). Only what the
# library runs is built: ggml's base, its back-end registry and the CPU
# back-end. The Vulkan back-end is a module of its own (vulkan_backend.cmake).
#
# The CPU back-end is built once per variant below, each with its own
# instruction set and its global symbols renamed with a prefix (so the variants
# can live in one library); cpu_variants.cpp picks one at run time from what the
# CPU reports. Nothing is tuned to the build machine (no -march=native):
#   x64       any x86-64 CPU (SSE2)
#   haswell   AVX, AVX2, FMA, F16C, BMI2, SSE4.2
#   skylakex  the above and AVX-512 F/CD/VL/DQ/BW
#   cascadelake  the above and AVX-512 VNNI (Cascade Lake, Ice Lake, Sapphire
#             Rapids, Zen 4 and later): int8 dot products in one instruction,
#             which the Q8_0 matrices of Qwen3-ASR runs multiply with
# Four are enough to use AVX2/FMA, AVX-512 and its VNNI where they exist while
# keeping the build to four compilations of the back-end. ggml's other
# AVX-512 variants add VBMI (which its kernels do not use) and BF16 (for BF16
# tensors, which no catalogue model has): they measured no faster than this
# one. cpu_variants.cpp lists the same tags.
set(KV_LLAMA_CPP_DIR "${KV_THIRD_PARTY_DIR}/llama.cpp")
if(NOT EXISTS "${KV_LLAMA_CPP_DIR}/ggml/src/ggml.c")
  message(FATAL_ERROR "llama.cpp is missing in ${KV_LLAMA_CPP_DIR}: run scripts/setup")
endif()
set(KV_GGML_DIR "${KV_LLAMA_CPP_DIR}/ggml")
set(KV_GGML_VERSION 0.29.0)
# A tree that setup unpacked or patched anew configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KV_LLAMA_CPP_DIR}/.kv-integrity)

# Third-party code: optimised as the upstream Release builds are (-O3) whatever
# our build type (it is unusably slow at -O0), no debug information (a quarter
# of the compile time) and no warnings of ours, nor -Werror. Later options win
# over the build type's and the project's.
set(KV_GGML_OPTIONS -O3 -g0 -w -Wno-error -fvisibility=hidden -fvisibility-inlines-hidden)
set(KV_GGML_DEFINES GGML_SCHED_MAX_COPIES=4 _GNU_SOURCE _XOPEN_SOURCE=600)
# ggml's base and CPU back-end use OpenMP's thread team, as the upstream builds
# do by default: without it every graph computation starts and joins a thread
# pool of its own, once per decoded token. libgomp becomes a dependency of the
# library (KV_GGML_LINK_LIBS).
find_package(OpenMP REQUIRED COMPONENTS C CXX)
set(KV_GGML_OPENMP_DEFINES GGML_USE_OPENMP)
set(KV_GGML_OPENMP_OPTIONS ${OpenMP_C_FLAGS})
set(KV_GGML_LINK_LIBS OpenMP::OpenMP_C OpenMP::OpenMP_CXX)

# ggml.c reads its version from a generated header.
set(KV_GGML_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/ggml-generated)
set(GGML_VERSION ${KV_GGML_VERSION})
set(GGML_BUILD_COMMIT "llama.cpp-eaced9a")
configure_file(${KV_GGML_DIR}/src/ggml-version.h.in ${KV_GGML_GENERATED_DIR}/ggml-version.h @ONLY)

function(kv_ggml_objects name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEFINES;OPTIONS;INCLUDES" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
    C_STANDARD 11 C_EXTENSIONS ON CXX_STANDARD 17 CXX_EXTENSIONS ON)
  target_compile_options(${name} PRIVATE ${KV_GGML_OPTIONS} ${ARG_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${KV_GGML_DEFINES} ${ARG_DEFINES})
  target_include_directories(${name} SYSTEM PRIVATE ${ARG_INCLUDES}
    ${KV_GGML_DIR}/include ${KV_GGML_DIR}/src)
endfunction()

set(g ${KV_GGML_DIR}/src)
kv_ggml_objects(kv_ggml_base
  SOURCES ${g}/ggml.c ${g}/ggml.cpp ${g}/ggml-alloc.c ${g}/ggml-backend.cpp
          ${g}/ggml-backend-meta.cpp ${g}/ggml-opt.cpp ${g}/ggml-threading.cpp
          ${g}/ggml-quants.c ${g}/gguf.cpp
          # The registry, with the CPU back-end registered statically.
          ${g}/ggml-backend-reg.cpp ${g}/ggml-backend-dl.cpp
  # GGML_API functions keep default visibility, for the version script to export.
  DEFINES GGML_USE_CPU GGML_SHARED GGML_BUILD ${KV_GGML_OPENMP_DEFINES}
  OPTIONS ${KV_GGML_OPENMP_OPTIONS}
  INCLUDES ${KV_GGML_GENERATED_DIR})

set(c ${g}/ggml-cpu)
# With llamafile's tiled matrix kernels (sgemm.cpp), as llama.cpp's own build
# has them by default: a batch of tokens or frames (a prompt, an encoder pass)
# multiplies as whole tiles rather than one dot product at a time.
set(KV_GGML_CPU_SOURCES
  ${c}/ggml-cpu.c ${c}/ggml-cpu.cpp ${c}/repack.cpp ${c}/hbm.cpp ${c}/quants.c ${c}/traits.cpp
  ${c}/amx/amx.cpp ${c}/amx/mmq.cpp ${c}/tiled/tiled.cpp ${c}/tiled/tiled-kernel.cpp
  ${c}/binary-ops.cpp ${c}/unary-ops.cpp ${c}/vec.cpp ${c}/ops.cpp ${c}/arch/x86/quants.c
  ${c}/arch/x86/repack.cpp ${c}/llamafile/sgemm.cpp)

set(KV_GGML_CPU_VARIANT_OBJECTS)
# kv_ggml_cpu_variant(TAG FLAGS...): FLAGS are ggml's feature names.
function(kv_ggml_cpu_variant tag)
  set(options ${KV_GGML_OPENMP_OPTIONS})
  set(defines GGML_USE_CPU_REPACK GGML_USE_LLAMAFILE ${KV_GGML_OPENMP_DEFINES})
  set(flag_sse42 -msse4.2)
  set(flag_avx -mavx)
  set(flag_f16c -mf16c)
  set(flag_fma -mfma)
  set(flag_avx2 -mavx2)
  set(flag_bmi2 -mbmi2)
  set(flag_avx512 -mavx512f -mavx512cd -mavx512vl -mavx512dq -mavx512bw)
  set(flag_avx512_vnni -mavx512vnni)
  foreach(feature ${ARGN})
    string(TOLOWER ${feature} f)
    list(APPEND options ${flag_${f}})
    list(APPEND defines GGML_${feature})
  endforeach()
  kv_ggml_objects(kv_ggml_cpu_${tag} SOURCES ${KV_GGML_CPU_SOURCES}
    DEFINES ${defines} OPTIONS ${options} INCLUDES ${c})
  # One relocatable object whose global symbols carry the variant's prefix.
  set(out ${CMAKE_CURRENT_BINARY_DIR}/ggml_cpu_${tag}.o)
  add_custom_command(OUTPUT ${out}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/prefix_symbols.sh ${CMAKE_LINKER} ${CMAKE_NM}
            ${CMAKE_OBJCOPY} kv_cpu_${tag}_ ${out} $<TARGET_OBJECTS:kv_ggml_cpu_${tag}>
    DEPENDS kv_ggml_cpu_${tag} $<TARGET_OBJECTS:kv_ggml_cpu_${tag}>
            ${CMAKE_CURRENT_SOURCE_DIR}/prefix_symbols.sh
    COMMAND_EXPAND_LISTS
    COMMENT "Prefixing the symbols of the ${tag} CPU back-end")
  set(KV_GGML_CPU_VARIANT_OBJECTS ${KV_GGML_CPU_VARIANT_OBJECTS} ${out} PARENT_SCOPE)
endfunction()

kv_ggml_cpu_variant(x64)
kv_ggml_cpu_variant(haswell SSE42 AVX F16C FMA AVX2 BMI2)
kv_ggml_cpu_variant(skylakex SSE42 AVX F16C FMA AVX2 BMI2 AVX512)
kv_ggml_cpu_variant(cascadelake SSE42 AVX F16C FMA AVX2 BMI2 AVX512 AVX512_VNNI)
add_custom_target(kv_ggml_cpu_variants DEPENDS ${KV_GGML_CPU_VARIANT_OBJECTS})

# What a library over ggml adds to its own sources, includes and links with.
set(KV_GGML_OBJECTS $<TARGET_OBJECTS:kv_ggml_base> ${KV_GGML_CPU_VARIANT_OBJECTS})
set(KV_GGML_INCLUDES ${KV_GGML_DIR}/include ${KV_GGML_DIR}/src)
