// The entry points of the simulated tools, one per program name (see Main.cpp).
#pragma once

namespace sim {

int cdrecordMain(int argc, char** argv);
int mkisofsMain(int argc, char** argv);
int mediainfoMain(int argc, char** argv);
int readcdMain(int argc, char** argv);
int growisofsMain(int argc, char** argv);
int dvdFormatMain(int argc, char** argv);
int cdrdaoMain(int argc, char** argv);
int ctlMain(int argc, char** argv);

}  // namespace sim
