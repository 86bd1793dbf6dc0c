module vopexample

go 1.19
