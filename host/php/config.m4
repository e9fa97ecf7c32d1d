dnl The vorq extension: a host for the run-time library libvorq, found
dnl through pkg-config ("vorq"; set PKG_CONFIG_PATH for a private prefix).
PHP_ARG_ENABLE([vorq],
  [whether to enable the vorq protection extension],
  [AS_HELP_STRING([--enable-vorq], [Enable the vorq protection extension])],
  [yes])

if test "$PHP_VORQ" != "no"; then
  dnl The library keeps its state per process: a thread-safe PHP would share
  dnl it between requests running at the same time.
  AC_MSG_CHECKING([whether PHP is built without thread safety])
  vorq_save_CPPFLAGS=$CPPFLAGS
  CPPFLAGS="$CPPFLAGS $INCLUDES"
  AC_COMPILE_IFELSE([AC_LANG_PROGRAM([[#include <main/php_config.h>
#ifdef ZTS
#error thread-safe PHP
#endif
]], [])], [AC_MSG_RESULT([yes])],
    [AC_MSG_RESULT([no])
     AC_MSG_ERROR([vorq supports non-thread-safe (NTS) PHP builds only: the run-time library keeps its state per process])])
  CPPFLAGS=$vorq_save_CPPFLAGS

  PKG_PROG_PKG_CONFIG
  PKG_CHECK_MODULES([VORQ], [vorq])
  PHP_EVAL_INCLINE($VORQ_CFLAGS)
  PHP_EVAL_LIBLINE($VORQ_LIBS, VORQ_SHARED_LIBADD)
  dnl The library's directory is recorded as the run path, so that a private
  dnl install prefix loads without LD_LIBRARY_PATH.
  VORQ_LIBDIR=`$PKG_CONFIG --variable=libdir vorq`
  PHP_ADD_LIBPATH($VORQ_LIBDIR, VORQ_SHARED_LIBADD)
  PHP_SUBST(VORQ_SHARED_LIBADD)
  PHP_NEW_EXTENSION(vorq, vorq.c vorq_hooks.c vorq_call.c vorq_compile.c vorq_log.c, $ext_shared,, [-Wall -Wextra -Wno-unused-parameter])
fi
