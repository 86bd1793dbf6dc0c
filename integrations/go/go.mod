module stubvop

go 1.19
