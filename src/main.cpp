/*
 * Hands the command line to app_main and returns its result.
 */
#include "root/app_main.h"

int main(int argc, char** argv) { return corvella::gtk::app_main(argc, argv); }
