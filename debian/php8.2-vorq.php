mod debian/build-php/modules/vorq.so
mod debian/vorq.ini
