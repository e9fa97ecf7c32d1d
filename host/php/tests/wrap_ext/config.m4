dnl wrap_ext: a test extension of the vorq tests that wraps system() after
dnl vorq has, as phar wraps the file functions. Never installed.
PHP_ARG_ENABLE([wrap_ext], [whether to enable the wrap_ext test extension],
  [AS_HELP_STRING([--enable-wrap_ext], [Enable the wrap_ext test extension])], [yes])

if test "$PHP_WRAP_EXT" != "no"; then
  PHP_NEW_EXTENSION(wrap_ext, wrap_ext.c, $ext_shared,, [-Wall -Wextra -Wno-unused-parameter])
fi
