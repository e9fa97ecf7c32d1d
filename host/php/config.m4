dnl The vorq extension: a host for the run-time library libvorq, found
dnl through pkg-config ("vorq"; set PKG_CONFIG_PATH for a private prefix).
PHP_ARG_ENABLE([vorq],
  [whether to enable the vorq protection extension],
  [AS_HELP_STRING([--enable-vorq], [Enable the vorq protection extension])],
  [yes])

if test "$PHP_VORQ" != "no"; then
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
