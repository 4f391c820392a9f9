# Precompiled headers. Qt Core, the standard library and, in the tests,
# GoogleTest and GoogleMock are most of what each translation unit parses, in
# every build folder (plain, sanitizers, fuzzers). Each header set is compiled
# once per build folder, by a donor target of its own that builds nothing
# else, and every target that asks for the set reuses the donor's result.
#
# GCC uses a precompiled header only when the options that shape it match
# (-g, -O, -fPIC, the sanitizers, the macros it reads), so the donors take the
# same flags as their users: the same global options and the same libraries'
# usage requirements (Qt's -fPIC and macros, GoogleTest's macros). A header
# that no longer matches is reported (CMake adds -Winvalid-pch), which
# -Werror turns into a failed build.
#
# Only third-party headers go in a set: our own headers keep their macros and
# their include order, and each of them is still compiled on its own by the
# install check. OVRA_PRECOMPILED_HEADERS=OFF builds without them, which shows
# a missing #include of a Qt or standard header.

option(OVRA_PRECOMPILED_HEADERS "Precompile the Qt, standard library and test framework headers" ON)

set(_ovra_pch_core_headers
  <algorithm> <atomic> <cstdint> <cstring> <functional> <map> <memory> <string> <vector>
  <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QElapsedTimer> <QFile> <QFileInfo>
  <QJsonArray> <QJsonDocument> <QJsonObject> <QMap> <QObject> <QPointer> <QSaveFile>
  <QString> <QStringList> <QThread> <QTimer> <QUrl> <QVector>)
set(_ovra_pch_test_headers ${_ovra_pch_core_headers}
  <QTemporaryDir> <QProcess> <QRegularExpression>
  <gtest/gtest.h> <gmock/gmock.h>)

# A donor: an object library of one empty file whose only product is the
# precompiled header of `headers` (a list), built with the usage requirements
# of the libraries that follow.
function(_ovra_pch_donor name headers)
  set(source ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The precompiled header's own translation unit; it defines nothing.\n")
  endif()
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE ${headers})
  ovra_set_warnings(${name})
endfunction()

# ovra_precompile_headers(TARGET CORE|TESTS): TARGET reuses the header set of
# the libraries (Qt Core, the standard library) or of the tests (those and
# GoogleTest/GoogleMock). The target must link Qt5::Core (and, for TESTS, the
# test support library or GoogleTest), so that its flags match the donor's.
function(ovra_precompile_headers target set)
  if(NOT OVRA_PRECOMPILED_HEADERS)
    return()
  endif()
  if(set STREQUAL "CORE")
    set(donor ovra_pch_core)
    if(NOT TARGET ${donor})
      _ovra_pch_donor(${donor} "${_ovra_pch_core_headers}" Qt5::Core)
    endif()
  elseif(set STREQUAL "TESTS")
    set(donor ovra_pch_test)
    if(NOT TARGET ${donor})
      _ovra_pch_donor(${donor} "${_ovra_pch_test_headers}" Qt5::Core GTest::gtest GTest::gmock)
    endif()
  else()
    message(FATAL_ERROR "ovra_precompile_headers: unknown header set '${set}'")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()
