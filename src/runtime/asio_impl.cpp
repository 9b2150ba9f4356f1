// asio is built once here (ASIO_SEPARATE_COMPILATION) instead of in every file.
#include <asio/impl/src.hpp>
